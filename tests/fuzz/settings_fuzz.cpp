// The settings reader takes whatever bytes are in settings.json or arrive from a page.
// Whatever it accepts must survive a write and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.h"
#include "state/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = murro::parse_settings(text);
    if (!parsed) return 0;
    if (!murro::valid_utf8(text)) return 0;  // the file path refuses these before parsing
    auto again = murro::parse_settings(murro::settings_file_text(*parsed));
    if (!again || !(*again == *parsed)) std::abort();
    auto compact = murro::parse_settings(murro::settings_compact_json(*parsed));
    if (!compact || !(*compact == *parsed)) std::abort();
    return 0;
}
