// The hotkey text comes from settings.json and from the page's recorder. Whatever the
// parser accepts is one to three distinct known keys; whatever it refuses carries one
// of its three messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "hotkey/spec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = murro::hotkey::parse_hotkey(text);
    if (!parsed) {
        const std::string& m = parsed.error().message;
        if (m != "Use 1 to 3 keys" && m.rfind("unknown key ", 0) != 0 &&
            m.rfind("bad key ", 0) != 0)
            std::abort();
        return 0;
    }
    const auto& keys = parsed->keys;
    if (keys.empty() || keys.size() > 3) std::abort();
    if (std::set<uint32_t>(keys.begin(), keys.end()).size() != keys.size()) std::abort();
    if (parsed->double_tap && keys != std::vector<uint32_t>{17}) std::abort();
    for (uint32_t k : keys)
        if (k < 9 || k > 135) std::abort();
    return 0;
}
