// Places bridge.js in the program (the build re-compiles this file when it changes).
#include <string_view>

#include "shell/shell.h"

#ifndef MURRO_BRIDGE_JS_PATH
#error "MURRO_BRIDGE_JS_PATH must name bridge.js"
#endif

__asm__(
    ".section .rodata\n"
    ".global murro_bridge_js_begin\n"
    "murro_bridge_js_begin:\n"
    ".incbin \"" MURRO_BRIDGE_JS_PATH
    "\"\n"
    ".global murro_bridge_js_end\n"
    "murro_bridge_js_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char murro_bridge_js_begin[];
extern "C" const char murro_bridge_js_end[];

namespace murro::shell {

std::string_view bridge_script() {
    return std::string_view(murro_bridge_js_begin,
                            static_cast<size_t>(murro_bridge_js_end - murro_bridge_js_begin));
}

}  // namespace murro::shell
