# Pinned third-party pieces unpacked by scripts/setup (see deps.lock).
set(MURRO_THIRD_PARTY ${CMAKE_SOURCE_DIR}/third_party)

# ONNX Runtime: headers at build time, the library loaded at run time with dlopen.
set(MURRO_ORT_INCLUDE ${MURRO_THIRD_PARTY}/onnxruntime/include)
set(MURRO_ORT_LIBRARY ${MURRO_THIRD_PARTY}/onnxruntime/lib/libonnxruntime.so.1)
if(NOT EXISTS ${MURRO_ORT_INCLUDE}/onnxruntime_c_api.h OR NOT EXISTS ${MURRO_ORT_LIBRARY})
    message(FATAL_ERROR "ONNX Runtime is missing from third_party/: run scripts/setup first")
endif()
# The C API table only grows, and the runtime we ship (1.24.3) hands out the table of
# version 24. The pinned headers are newer, so we build against a copy whose table ends
# after the last version-24 entry: a call the runtime does not have fails the build
# instead of reading past the end of the runtime's table.
set(MURRO_ORT_API_VERSION 24)
set(MURRO_ORT_API_LAST_ENTRY GetTensorElementTypeAndShapeDataReference)
set(MURRO_ORT_TRIMMED_INCLUDE ${CMAKE_BINARY_DIR}/ort_include)
file(GLOB _ort_headers ${MURRO_ORT_INCLUDE}/*.h)
file(COPY ${_ort_headers} DESTINATION ${MURRO_ORT_TRIMMED_INCLUDE})
file(READ ${MURRO_ORT_INCLUDE}/onnxruntime_c_api.h _ort_api)
string(FIND "${_ort_api}" "struct OrtApi {" _ort_table)
string(FIND "${_ort_api}" "ORT_API2_STATUS(${MURRO_ORT_API_LAST_ENTRY}," _ort_last)
if(_ort_table LESS 0 OR _ort_last LESS _ort_table)
    message(FATAL_ERROR "onnxruntime_c_api.h: cannot find ${MURRO_ORT_API_LAST_ENTRY} in the OrtApi table")
endif()
string(SUBSTRING "${_ort_api}" ${_ort_last} -1 _ort_rest)
string(FIND "${_ort_rest}" ";" _ort_semicolon)
math(EXPR _ort_cut "${_ort_last} + ${_ort_semicolon} + 1")
string(SUBSTRING "${_ort_api}" ${_ort_cut} -1 _ort_rest)
string(FIND "${_ort_rest}" "\n};" _ort_end)
if(_ort_end LESS 0)
    message(FATAL_ERROR "onnxruntime_c_api.h: the OrtApi table has no end")
endif()
string(SUBSTRING "${_ort_api}" 0 ${_ort_cut} _ort_head)
string(SUBSTRING "${_ort_rest}" ${_ort_end} -1 _ort_tail)
string(REGEX REPLACE "#define ORT_API_VERSION [0-9]+" "#define ORT_API_VERSION ${MURRO_ORT_API_VERSION}"
       _ort_head "${_ort_head}")
file(WRITE ${MURRO_ORT_TRIMMED_INCLUDE}/onnxruntime_c_api.h.new
     "${_ort_head}\n  // (entries newer than version ${MURRO_ORT_API_VERSION} left out)${_ort_tail}")
file(COPY_FILE ${MURRO_ORT_TRIMMED_INCLUDE}/onnxruntime_c_api.h.new
     ${MURRO_ORT_TRIMMED_INCLUDE}/onnxruntime_c_api.h ONLY_IF_DIFFERENT)
file(REMOVE ${MURRO_ORT_TRIMMED_INCLUDE}/onnxruntime_c_api.h.new)
add_library(murro_ort_headers INTERFACE)
target_include_directories(murro_ort_headers SYSTEM INTERFACE ${MURRO_ORT_TRIMMED_INCLUDE})
file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
file(COPY_FILE ${MURRO_ORT_LIBRARY} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/libonnxruntime.so.1 ONLY_IF_DIFFERENT)

# whisper.cpp with ggml: static, CPU only, portable code, with OpenMP (GCC's libgomp).
# Without OpenMP ggml's workers wait for each other at barriers that only spin: with more
# workers than free processors (one CPU, or a busy machine, or passes running side by
# side) a pass takes tens of times longer. libgomp's workers sleep while they wait (the
# wait policy is set in dictation/whisper_passes.cpp).
# The thread checker's build keeps ggml's own barriers: libgomp is not instrumented, so
# the checker would see the hand-overs between ggml's workers as races.
set(MURRO_WHISPER_DIR ${MURRO_THIRD_PARTY}/whisper.cpp)
if(NOT EXISTS ${MURRO_WHISPER_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "whisper.cpp is missing from third_party/: run scripts/setup first")
endif()
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
if(MURRO_SANITIZE MATCHES "thread")
    set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
else()
    set(GGML_OPENMP ON CACHE BOOL "" FORCE)
endif()
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GGML_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
add_subdirectory(${MURRO_WHISPER_DIR} ${CMAKE_BINARY_DIR}/third_party/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
# whisper.cpp and ggml are optimised in every build type: the sanitizer trees build
# Debug, and unoptimised matrix kernels make one test pass take tens of seconds.
foreach(_t whisper ggml ggml-base ggml-cpu)
    if(TARGET ${_t})
        target_compile_options(${_t} PRIVATE -O2)
    endif()
endforeach()
