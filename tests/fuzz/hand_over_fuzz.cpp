// A later launch hands its arguments and working directory to the running process over
// the session bus; anything on that bus can send the running process such a message.
// Arguments of any bytes travel as a D-Bus message and read back as the repaired text
// that was sent; a message of any bytes is read without harm, and what is read is UTF-8.
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "shell/gobject_ptr.h"
#include "shell/hand_over.h"
#include "shell/single_instance.h"

namespace {

using namespace murro;
using shell::HandOver;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_text(const std::optional<HandOver>& h) {
    if (!h) return;
    for (const auto& a : h->argv) check(valid_utf8(a) && a.find('\0') == std::string::npos);
    check(valid_utf8(h->cwd));
}

// Arguments as a launch has them: NUL-separated, the last piece the working directory.
HandOver split(std::string_view bytes) {
    HandOver h;
    std::vector<std::string> pieces;
    for (;;) {
        const size_t nul = bytes.find('\0');
        pieces.emplace_back(bytes.substr(0, nul));
        if (nul == std::string_view::npos) break;
        bytes.remove_prefix(nul + 1);
    }
    h.cwd = pieces.back();
    pieces.pop_back();
    h.argv = std::move(pieces);
    return h;
}

std::optional<HandOver> through_the_bus(GVariant* body) {
    const shell::GObjectPtr<GDBusMessage> call(g_dbus_message_new_method_call(
        "app.murro.desktop.SingleInstance", "/app/murro/desktop/SingleInstance",
        "org.SingleInstance.DBus", "ExecuteCallback"));
    g_dbus_message_set_body(call.get(), body);
    gsize size = 0;
    const shell::GCharsPtr<guchar> blob(
        g_dbus_message_to_blob(call.get(), &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
    check(blob != nullptr);
    const shell::GObjectPtr<GDBusMessage> back(
        g_dbus_message_new_from_blob(blob.get(), size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
    check(back != nullptr);
    return shell::read_hand_over(g_dbus_message_get_body(back.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        // Whatever arrives on the bus as a message.
        const shell::GObjectPtr<GDBusMessage> m(
            g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(const_cast<char*>(bytes.data())),
                                         bytes.size(), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
        if (m) check_text(shell::read_hand_over(g_dbus_message_get_body(m.get())));
        return 0;
    }
    const HandOver sent = split(bytes);
    const shell::GVariantPtr body(g_variant_ref_sink(shell::hand_over_body(sent.argv, sent.cwd)));
    const auto got = through_the_bus(body.get());
    check(got.has_value());
    check_text(got);
    HandOver expected{shell::bus_safe_args(sent.argv), repair_utf8(sent.cwd)};
    check(*got == expected);
    return 0;
}
