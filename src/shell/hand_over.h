#pragma once
// The message a later launch sends to the running process: its arguments and working
// directory as the D-Bus body "(ass)". Both sides in one place, so what one writes the
// other reads back.
#include <glib.h>

#include <optional>
#include <string>
#include <vector>

namespace murro::shell {

struct HandOver {
    std::vector<std::string> argv;  // program path first
    std::string cwd;

    bool operator==(const HandOver&) const = default;
};

// The body for the call (a floating reference). Text that is not valid UTF-8 is
// repaired, as D-Bus strings must be UTF-8.
GVariant* hand_over_body(const std::vector<std::string>& argv, const std::string& cwd);

// The running process's reading of a body; none when it is not "(ass)".
std::optional<HandOver> read_hand_over(GVariant* body);

}  // namespace murro::shell
