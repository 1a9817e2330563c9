# The fuzz targets' tree (see tests/fuzz/CMakeLists.txt). GCC builds the program and has
# no libFuzzer, so clang builds here, a second time, the libraries the targets use: with
# the fuzzer's coverage, which only instrumented code can give it, and with ASan and
# UBSan. Areas come in EXCLUDE_FROM_ALL: only what a target links is built.
add_compile_options(-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -ffp-contract=off -fno-fast-math)
add_link_options(-fsanitize=address,undefined)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

set(MURRO_SRC ${CMAKE_SOURCE_DIR}/src)
foreach(area common state host models transducer hotkey auth tidy shell dictation/whisper main)
    add_subdirectory(src/${area} EXCLUDE_FROM_ALL)
endforeach()
add_subdirectory(tests/fuzz)
