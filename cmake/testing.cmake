find_package(GTest REQUIRED)

# What the "unit" label runs, so a tree can build only that.
add_custom_target(murro_unit_tests)

# _murro_label_targets(LABELS ... ARGS ...): a test labelled "unit" makes the matching
# target build the programs its command names ($<TARGET_FILE:...>).
function(_murro_label_targets)
    cmake_parse_arguments(L "" "" "LABELS;ARGS" ${ARGN})
    string(REGEX MATCHALL "\\$<TARGET_FILE:[^>]+>" _files "${L_ARGS}")
    set(_targets)
    foreach(f IN LISTS _files)
        string(REGEX REPLACE "^\\$<TARGET_FILE:([^>]+)>$" "\\1" t "${f}")
        list(APPEND _targets ${t})
    endforeach()
    if("unit" IN_LIST L_LABELS AND _targets)
        add_dependencies(murro_unit_tests ${_targets})
    endif()
endfunction()

# murro_test(NAME SOURCES ... LIBS ... LABELS ... [GUI])
#   One CTest test per executable. Labels name the area (state, shell, ...) and the kind:
#   "unit" tests need no display, no network and no helper programs. Every test but the
#   "plain" ones runs again under ASan+UBSan and again under ThreadSanitizer (suppressions
#   in tests/sanitizers/): "plain" tests run none of our compiled code (page scripts in
#   node, layering checks, compile checks), so a sanitizer run has nothing to check in
#   them. "realtime" tests must keep pace with a real-time source, which the thread
#   checker's slowdown does not allow, so they run under ASan+UBSan and normally only.
#   "foreign_threads" tests (and the "e2e" ones) run GTK, WebKit or whisper.cpp's worker
#   threads, whose own synchronisation the thread checker cannot see; it runs them in a
#   coarser mode (see scripts/test).
#   GUI tests run under a private X server and bus; their limit also covers the time
#   tests/gui_session.sh allows that server to start (MURRO_X_START_BOUND).
set(MURRO_X_START_BOUND 120)
function(murro_test name)
    cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE
        MURRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MURRO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(T_GUI)
        add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/gui_session.sh $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    if(T_GUI)
        math(EXPR T_TIMEOUT "${T_TIMEOUT} + ${MURRO_X_START_BOUND}")
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    if("unit" IN_LIST T_LABELS)
        add_dependencies(murro_unit_tests ${name})
    endif()
endfunction()

# murro_script_test(NAME SCRIPT ARGS ... LABELS ... [GUI])
#   A shell or Python script run against built programs.
function(murro_script_test name)
    cmake_parse_arguments(T "GUI" "SCRIPT;TIMEOUT" "ARGS;LABELS" ${ARGN})
    if(T_GUI)
        add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/gui_session.sh ${T_SCRIPT} ${T_ARGS})
    else()
        add_test(NAME ${name} COMMAND ${T_SCRIPT} ${T_ARGS})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    if(T_GUI)
        math(EXPR T_TIMEOUT "${T_TIMEOUT} + ${MURRO_X_START_BOUND}")
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    _murro_label_targets(LABELS ${T_LABELS} ARGS ${T_SCRIPT} ${T_ARGS})
endfunction()
