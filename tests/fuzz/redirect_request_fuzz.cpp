// The loopback listener's reader of one browser request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/sign_in.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    if (auto code = murro::redirect_code(request, "st4te")) {
        if (code->empty()) __builtin_trap();  // an accepted redirect always has a code
    }
    return 0;
}
