# Flags for our own targets (included after the third-party trees).
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)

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
endif()

