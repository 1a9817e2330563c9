/*
 * Builds and reads the "(ass)" body a later launch sends to the running instance. Every string is
 * passed through repair_utf8 on the way out; on the way in, the body's type is checked before its
 * strings are copied out.
 */
#include "shell/hand_over.h"

#include "common/utf8.h"
#include "shell/gobject_ptr.h"
#include "shell/single_instance.h"

namespace murro::shell {

std::vector<std::string> bus_safe_args(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    out.reserve(argv.size());
    for (const auto& a : argv) out.push_back(repair_utf8(a));
    return out;
}

// The builder is handed to g_variant_new for the "as" part, which ends it. The result is floating,
// for the caller's D-Bus call to take.
GVariant* hand_over_body(const std::vector<std::string>& argv, const std::string& cwd) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& a : bus_safe_args(argv)) g_variant_builder_add(&b, "s", a.c_str());
    return g_variant_new("(ass)", &b, repair_utf8(cwd).c_str());
}

std::optional<HandOver> read_hand_over(GVariant* body) {
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ass)"))) return std::nullopt;
    HandOver out;
    // get_child_value returns a new reference; the holder drops it on return.
    const GVariantPtr argv_v(g_variant_get_child_value(body, 0));
    GVariantIter it;
    g_variant_iter_init(&it, argv_v.get());
    // "&s" borrows each string from the variant, and emplace_back copies it before the body can go
    // away.
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.argv.emplace_back(s);
    const gchar* cwd = nullptr;
    g_variant_get_child(body, 1, "&s", &cwd);
    // A null cwd is stored as an empty string.
    out.cwd = cwd ? cwd : "";
    return out;
}

}  // namespace murro::shell
