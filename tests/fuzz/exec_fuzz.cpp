// The start-at-login entry carries the executable's path, which can hold any byte but
// NUL. Whatever the path, its Exec line must read back, by the desktop-entry rules, as
// that path followed by --startup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/entry.h"
#include "support/desktop_exec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    if (path.find('\0') != std::string::npos) return 0;  // no path holds one
    const auto line = murro::test::desktop_exec_line(murro::autostart_entry_text(path));
    if (!line) std::abort();
    const auto args = murro::test::desktop_exec_args(*line);
    if (!args || *args != std::vector<std::string>{path, "--startup"}) std::abort();
    return 0;
}
