# Flags for our own targets (included after the third-party trees, so none of this
# reaches them).
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)

# Stricter warnings, each of which the code meets today. Left out: -Wconversion and
# -Wsign-conversion (dozens of findings in sample arithmetic, each a cast that says
# nothing), -Wuseless-cast (flags casts that are needed on other targets, such as the
# long a curl option takes), -Wlogical-op (flags EAGAIN || EWOULDBLOCK, equal only on
# some systems) and -Wnull-dereference (depends on what the optimiser inlines).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(
        -Wshadow -Wcast-qual -Wcast-align -Wformat=2 -Wimplicit-fallthrough -Wredundant-decls
        -Wduplicated-cond -Wduplicated-branches -Wmisleading-indentation
        $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
        $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>
        $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
        $<$<COMPILE_LANGUAGE:CXX>:-Wextra-semi>
        $<$<COMPILE_LANGUAGE:CXX>:-Wsuggest-override>
        $<$<COMPILE_LANGUAGE:CXX>:-Wzero-as-null-pointer-constant>)
endif()

if(MURRO_SANITIZE)
    string(REPLACE "," ";" _sanitizers "${MURRO_SANITIZE}")
    foreach(s IN LISTS _sanitizers)
        if(NOT s MATCHES "^(address|undefined|thread)$")
            message(FATAL_ERROR "MURRO_SANITIZE: unknown sanitizer '${s}'")
        endif()
    endforeach()
    add_compile_options(-fsanitize=${MURRO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${MURRO_SANITIZE})
    # _GLIBCXX_ASSERTIONS: bounds and state checks in the standard library, and std::string
    # members built into our own code rather than taken from libstdc++.so, so the
    # sanitizers see their reads and writes too.
    add_compile_definitions(MURRO_SANITIZED=1 _GLIBCXX_ASSERTIONS)
else()
    # Hardening for the builds that are shipped. The sanitizer builds go without: their
    # own checks cover the same faults, and fortified calls hide reads and writes from
    # the address checker.
    add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection)
    # Fortified library calls need the optimiser's object sizes, so only when optimising.
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=3>)
    # Relocations read-only after start-up, and the program's symbols bound at start-up
    # (-z now) so their table can be read-only too. Measured on `murro --mic-probe`, the
    # child with a deadline: the dynamic loader's part of the start grows by about a
    # third of a millisecond (the libraries it loads keep binding lazily).
    add_link_options(-Wl,-z,relro -Wl,-z,now)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
endif()
