# murro_embed_assets(<target> SYMBOL <name> DIR <dir> [DEPENDS <targets...>])
#   A static library holding every file under <dir>, served by the shell as
#   `const murro::shell::AssetTable& <name>()`. The embedder runs at every build (the
#   directory may be filled by another target) and rewrites its output only when the
#   files changed.
function(murro_embed_assets target)
    cmake_parse_arguments(E "" "SYMBOL;DIR" "DEPENDS" ${ARGN})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-gen)
    add_custom_target(${target}_gen
        COMMAND murro_embed ${E_DIR} ${out} ${E_SYMBOL}
        BYPRODUCTS ${out}/${E_SYMBOL}.cpp ${out}/${E_SYMBOL}.bin
        COMMENT "Embedding page assets from ${E_DIR}"
        VERBATIM)
    if(E_DEPENDS)
        add_dependencies(${target}_gen ${E_DEPENDS})
    endif()
    add_library(${target} STATIC ${out}/${E_SYMBOL}.cpp)
    add_dependencies(${target} ${target}_gen)
    target_link_libraries(${target} PUBLIC murro_shell)
endfunction()
