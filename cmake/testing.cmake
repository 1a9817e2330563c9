find_package(GTest REQUIRED)

# murro_test(NAME SOURCES ... LIBS ... LABELS ... [GUI])
#   One CTest test per executable. Labels name the area (state, shell, ...) and the kind:
#   "unit" tests need no display, no network and no helper programs, and are the ones
#   CI runs again under the sanitizers. GUI tests run under a private X server and bus.
function(murro_test name)
    cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
    target_compile_definitions(${name} PRIVATE
        MURRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MURRO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(T_GUI)
        add_test(NAME ${name} COMMAND xvfb-run -a dbus-run-session -- $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# murro_script_test(NAME SCRIPT ARGS ... LABELS ... [GUI])
#   A shell or Python script run against built programs.
function(murro_script_test name)
    cmake_parse_arguments(T "GUI" "SCRIPT;TIMEOUT" "ARGS;LABELS" ${ARGN})
    if(T_GUI)
        add_test(NAME ${name} COMMAND xvfb-run -a dbus-run-session -- ${T_SCRIPT} ${T_ARGS})
    else()
        add_test(NAME ${name} COMMAND ${T_SCRIPT} ${T_ARGS})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
