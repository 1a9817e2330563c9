// The session's virtual keyboard on the compositor itself, through the Wayland
// virtual-keyboard protocol (zwp_virtual_keyboard_manager_v1, version 1).
//
// Why one keyboard for the whole session: a keyboard made per call (as wtype does) makes
// the seat gain a keyboard each time; the focused client asks for its wl_keyboard only
// after it hears of it, and keys the compositor sends before that request arrives are
// dropped. On a loaded machine that lost keys in one call of ten while wtype exited 0.
// Here the keyboard is made once, when the session opens, and every key and every text
// of the session goes through it in one ordered stream.
//
// The keymap is our own: fixed keys (BackSpace, arrows, Return, Shift, Control, u, v,
// space) on their usual codes, and the characters the session types on both levels of
// ordinary character keys: the common ones and the session language's placed when the
// keyboard opens, the rest as they first appear. Clients that read a
// few codes as editing keys whatever the keymap says (Chromium reads code 14 as
// BackSpace) never see a character there. A new keymap is confirmed by a round trip
// before keys that use it are sent; each batch of keys is flushed and confirmed too.
//
// A character beyond U+FFFF goes out as the caller says (AstralEntry): on a key of its
// own, or as the toolkit's code-point entry, Ctrl+Shift+U with u's shifted level U (GTK
// starts the entry only on U), the hex digits, then space.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/utf8.h"
#include "dictation/typing/typing_ports.h"
#include "dictation/typing/wayland_wait.h"
#include "state/log.h"

namespace murro {
namespace {

// --- the protocol, as the compositor expects it -------------------------------------
//
// zwp_virtual_keyboard_manager_v1
//   request 0 open_session_context(seat: object wl_seat, id: new_id keyboard)
// zwp_virtual_keyboard_v1
//   request 0 keymap(format: uint, fd: fd, size: uint)
//   request 1 key(time: uint, key: uint, state: uint)
//   request 2 modifiers(depressed: uint, latched: uint, locked: uint, group: uint)
//   request 3 destroy() (destructor)
// Neither has events; misuse ends the connection with a protocol error.

extern const wl_interface virtual_keyboard_interface;

const wl_interface* const create_types[] = {&wl_seat_interface, &virtual_keyboard_interface};
const wl_interface* const no_types[] = {nullptr, nullptr, nullptr, nullptr};

const wl_message manager_requests[] = {
    {"open_session_context", "on", const_cast<const wl_interface**>(create_types)},
};
const wl_interface manager_interface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, manager_requests, 0, nullptr,
};

const wl_message keyboard_requests[] = {
    {"keymap", "uhu", const_cast<const wl_interface**>(no_types)},
    {"key", "uuu", const_cast<const wl_interface**>(no_types)},
    {"modifiers", "uuuu", const_cast<const wl_interface**>(no_types)},
    {"destroy", "", const_cast<const wl_interface**>(no_types)},
};
const wl_interface virtual_keyboard_interface = {
    "zwp_virtual_keyboard_v1", 1, 4, keyboard_requests, 0, nullptr,
};

constexpr uint32_t request_keymap = 0;
constexpr uint32_t request_key = 1;
constexpr uint32_t request_modifiers = 2;
constexpr uint32_t request_destroy = 3;
constexpr uint32_t keymap_format_xkb_v1 = 1;

// Real modifier bits of every XKB keymap.
constexpr uint32_t mod_shift = 1u << 0;
constexpr uint32_t mod_control = 1u << 2;

// --- the keymap ---------------------------------------------------------------------

struct FixedKey {
    uint16_t code;  // Linux key code; the XKB code is 8 more
    const char* keysym;
    char32_t character;  // the character this key types, 0 for none
};

// Editing keys on their usual codes, so that every client reads them alike.
constexpr FixedKey fixed_keys[] = {
    {KEY_ESC, "Escape", 0},
    {KEY_BACKSPACE, "BackSpace", 0},
    {KEY_TAB, "Tab", 0},
    {KEY_ENTER, "Return", U'\n'},
    {KEY_LEFTCTRL, "Control_L", 0},
    {KEY_LEFTSHIFT, "Shift_L", 0},
    {KEY_U, "u, U", U'u'},
    {KEY_V, "v", U'v'},
    {KEY_SPACE, "space", U' '},
    {KEY_HOME, "Home", 0},
    {KEY_UP, "Up", 0},
    {KEY_PAGEUP, "Prior", 0},
    {KEY_LEFT, "Left", 0},
    {KEY_RIGHT, "Right", 0},
    {KEY_END, "End", 0},
    {KEY_DOWN, "Down", 0},
    {KEY_PAGEDOWN, "Next", 0},
    {KEY_DELETE, "Delete", 0},
};

// Codes of ordinary character keys (digits, letters, punctuation rows) that no fixed
// key uses: clients take them for text keys and use the keysym we give them.
constexpr auto character_codes = [] {
    std::array<uint16_t, 45> codes{};
    size_t n = 0;
    const auto add = [&](int from, int to) {
        for (int c = from; c <= to; ++c)
            if (c != KEY_U && c != KEY_V) codes[n++] = static_cast<uint16_t>(c);
    };
    add(KEY_1, KEY_EQUAL);          // 2..13
    add(KEY_Q, KEY_RIGHTBRACE);     // 16..27 without U
    add(KEY_A, KEY_GRAVE);          // 30..41
    add(KEY_BACKSLASH, KEY_SLASH);  // 43..53 without V
    return codes;
}();

std::string keysym_name(char32_t c) {
    // XKB reads "U" and hex digits as the keysym of that character.
    return fmt::format("U{:04X}", static_cast<uint32_t>(c));
}

const FixedKey* fixed_key_for(char32_t c) {
    for (const FixedKey& k : fixed_keys)
        if (k.character != 0 && k.character == c) return &k;
    return nullptr;
}

// Each character code carries two characters, the second typed with Shift held, as on
// a real keyboard: twice the characters per keymap.
constexpr size_t character_places = 2 * character_codes.size();

// Places always kept free for characters outside the seed, so that a text full of them
// changes the keymap once per this many new characters, not once per character.
constexpr size_t free_places = 12;

// What a session types most, placed when the keyboard opens: most words then need no
// new keymap, and a keymap change costs the compositor and the client a compile each
// and the text a round trip, which on a busy machine is most of a word's way.
constexpr std::u32string_view common_characters =
    U".,'?-ghijklmnopqrstwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!\":;()";

// The code-point entry's digits: readied before all else, so that they are always on
// the first level (an entry takes them without Shift) and never change in an entry.
constexpr std::u32string_view entry_characters = U"0123456789abcdef";

// Where a character is typed: the key and whether Shift is held for it.
struct Place {
    uint16_t code;
    bool shifted;
};

// Which character each place types now: the seed first (kept for the whole session),
// then the characters placed as they first appear.
class Keymap {
  public:
    Keymap() { seed({}); }

    // Places the characters given (the session's own first) and then the common ones,
    // leaving free_places places for the rest; forgets everything placed before.
    void seed(std::u32string_view first) {
        chars_.fill(0);
        placed_.clear();
        seeded_ = 0;
        changed_ = true;
        for (const std::u32string_view part : {entry_characters, first, common_characters})
            for (const char32_t c : part) {
                if (seeded_ == character_places - free_places) return;
                if (c == 0 || fixed_place(c) || placed_.contains(c)) continue;
                place(c, seeded_++);
            }
    }

    // Whether every one of the characters has a place, or can get one, in this keymap.
    bool fits(std::u32string_view chars) const {
        std::u32string missing;
        for (const char32_t c : chars)
            if (!fixed_place(c) && !placed_.contains(c) && missing.find(c) == std::u32string::npos)
                missing += c;
        const auto free = static_cast<size_t>(
            std::count(chars_.begin() + static_cast<long>(seeded_), chars_.end(), 0));
        return missing.size() <= free;
    }

    // The place of the character, placing it when it has none; none when every place is
    // taken.
    std::optional<Place> place_for(char32_t c) {
        if (const auto fixed = fixed_place(c)) return fixed;
        if (const auto it = placed_.find(c); it != placed_.end()) return at(it->second);
        const auto free = std::find(chars_.begin() + static_cast<long>(seeded_), chars_.end(), 0);
        if (free == chars_.end()) return std::nullopt;
        const auto index = static_cast<size_t>(free - chars_.begin());
        place(c, index);
        changed_ = true;
        return at(index);
    }

    // Frees every place but the seed's.
    void clear() {
        for (size_t i = seeded_; i < character_places; ++i) {
            if (chars_[i] == 0) continue;
            placed_.erase(chars_[i]);
            chars_[i] = 0;
            changed_ = true;
        }
    }
    bool changed() const { return changed_; }
    void mark_sent() { changed_ = false; }

    // Our own types and compatibility sections, not the stock "complete" ones: those
    // pull in dozens of files the compositor reads and compiles on every keymap change
    // (25 ms and more on an idle machine, several times that on a busy one), while
    // every client reads these few keys alike.
    std::string text() const {
        std::string out = "xkb_keymap {\nxkb_keycodes \"murro\" {\nminimum = 8;\nmaximum = 255;\n";
        const auto code_line = [&](uint16_t code) {
            out += fmt::format("<I{:03}> = {};\n", code + 8, code + 8);
        };
        for (const FixedKey& k : fixed_keys) code_line(k.code);
        for (size_t i = 0; i < character_codes.size(); ++i)
            if (chars_[i] != 0 || chars_[i + character_codes.size()] != 0)
                code_line(character_codes[i]);
        out +=
            "};\n"
            "xkb_types \"murro\" {\n"
            "virtual_modifiers NumLock;\n"
            "type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
            "type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2;"
            " level_name[Level1] = \"Base\"; level_name[Level2] = \"Shift\"; };\n"
            "};\n"
            "xkb_compatibility \"murro\" {\n"
            "interpret Shift_L { action = SetMods(modifiers = Shift); };\n"
            "interpret Control_L { action = SetMods(modifiers = Control); };\n"
            "};\n"
            "xkb_symbols \"murro\" {\n";
        for (const FixedKey& k : fixed_keys) {
            // A fixed key with two levels (u, U) says so: these types are all there is.
            const bool two = std::string_view(k.keysym).find(',') != std::string_view::npos;
            out += fmt::format("key <I{:03}> {{ {}[ {} ] }};\n", k.code + 8,
                               two ? "type = \"TWO_LEVEL\", " : "", k.keysym);
        }
        for (size_t i = 0; i < character_codes.size(); ++i) {
            const char32_t base = chars_[i], shifted = chars_[i + character_codes.size()];
            if (base == 0 && shifted == 0) continue;
            // An empty place types nothing; its key is never pressed for it.
            const auto sym = [](char32_t c) {
                return c == 0 ? std::string("NoSymbol") : keysym_name(c);
            };
            out += fmt::format("key <I{:03}> {{ type = \"TWO_LEVEL\", [ {}, {} ] }};\n",
                               character_codes[i] + 8, sym(base), sym(shifted));
        }
        out += fmt::format("modifier_map Shift {{ <I{:03}> }};\n", KEY_LEFTSHIFT + 8);
        out += fmt::format("modifier_map Control {{ <I{:03}> }};\n", KEY_LEFTCTRL + 8);
        out += "};\n};\n";
        return out;
    }

  private:
    static std::optional<Place> fixed_place(char32_t c) {
        if (const FixedKey* k = fixed_key_for(c)) return Place{k->code, false};
        return std::nullopt;
    }
    static Place at(size_t index) {
        return Place{character_codes[index % character_codes.size()],
                     index >= character_codes.size()};
    }
    void place(char32_t c, size_t index) {
        chars_[index] = c;
        placed_.emplace(c, index);
    }

    std::array<char32_t, character_places> chars_{};
    std::map<char32_t, size_t> placed_;
    size_t seeded_ = 0;
    bool changed_ = true;  // the first keymap is not sent yet
};

// A key going down or up; a character's key with the level it is typed on.
struct KeyStroke {
    uint16_t code;
    bool down;
    std::optional<bool> shifted = std::nullopt;  // none: the modifiers as held
};

// The code point's hex digits, as the code-point entry takes them.
std::u32string hex_digits(char32_t c) {
    std::u32string out;
    for (const char digit : fmt::format("{:x}", static_cast<uint32_t>(c))) out += char32_t(digit);
    return out;
}

uint32_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class WaylandKeyboard final : public KeySink {
  public:
    explicit WaylandKeyboard(std::chrono::milliseconds bound) : bound_(bound) {}
    ~WaylandKeyboard() override {
        if (keyboard_) {
            wl_proxy_marshal_flags(keyboard_, request_destroy, nullptr,
                                   wl_proxy_get_version(keyboard_), WL_MARSHAL_FLAG_DESTROY);
            // Best effort: the compositor removes the keyboard when the connection ends.
            if (display_) flush();
        }
        if (manager_) wl_proxy_destroy(manager_);
        if (seat_) wl_proxy_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }
    WaylandKeyboard(const WaylandKeyboard&) = delete;
    WaylandKeyboard& operator=(const WaylandKeyboard&) = delete;

    Status connect() {
        display_ = wl_display_connect(nullptr);
        if (!display_) return fail(fmt::format("no Wayland display ({})", std::strerror(errno)));
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
                auto* self = static_cast<WaylandKeyboard*>(data);
                if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
                    self->seat_ = static_cast<wl_proxy*>(
                        wl_registry_bind(registry, name, &wl_seat_interface, 1));
                if (!self->manager_ && std::strcmp(interface, manager_interface.name) == 0)
                    self->manager_ = static_cast<wl_proxy*>(
                        wl_registry_bind(registry, name, &manager_interface, 1));
            },
            [](void*, wl_registry*, uint32_t) {},
        };
        wl_registry_add_listener(registry_, &listener, this);
        if (!confirm()) return fail("the compositor did not answer");
        if (!manager_) return fail("the compositor offers no virtual keyboards");
        if (!seat_) return fail("the compositor has no seat");
        keyboard_ = wl_proxy_marshal_flags(manager_, 0, &virtual_keyboard_interface,
                                           wl_proxy_get_version(manager_), 0, seat_, nullptr);
        if (!keyboard_ || !send_keymap() || !confirm())
            return fail(fmt::format("the compositor refused the virtual keyboard ({})",
                                    std::strerror(wl_display_get_error(display_))));
        return {};
    }

    bool write_event(const KeyEvent& e) override {
        if (e.type != EV_KEY) return true;  // the compositor needs no synchronisation events
        if (!usable()) return false;
        const auto fixed = std::find_if(std::begin(fixed_keys), std::end(fixed_keys),
                                        [&](const FixedKey& k) { return k.code == e.code; });
        if (fixed == std::end(fixed_keys)) return false;
        send_key({e.code, e.value != 0});
        return true;
    }

    bool end_batch() override {
        unconfirmed_ = false;
        return usable() && confirm();
    }
    bool unconfirmed() const override { return unconfirmed_; }
    bool paced() const override { return false; }
    bool types_text() const override { return usable(); }

    void expect_characters(std::string_view text) override {
        keymap_.seed(code_points(text));
        if (usable() && send_keymap()) confirm();
    }

    Status type_text(std::string_view text, AstralEntry astral) override {
        unconfirmed_ = false;
        if (!usable()) return fail("the virtual keyboard is gone");
        std::vector<KeyStroke> keys;
        const auto tap = [&](uint16_t code) {
            keys.push_back({code, true});
            keys.push_back({code, false});
        };
        size_t pos = 0;
        while (pos < text.size()) {
            const char32_t c = next_code_point(text, pos);
            const bool entry = c > 0xFFFF && astral == AstralEntry::code_point;
            // An entry's digits share one keymap: a new one in the middle could cut it.
            const std::u32string chars = entry ? hex_digits(c) : std::u32string(1, c);
            if (!keymap_.fits(chars)) {
                // Every place is taken: send what uses them, then start over with the
                // seed.
                // Keys that are only late go on: the rest queues behind them in order.
                if (!send_keys(keys) && !unconfirmed_) return broken();
                keys.clear();
                keymap_.clear();
            }
            if (entry) {
                keys.push_back({KEY_LEFTCTRL, true});
                keys.push_back({KEY_LEFTSHIFT, true});
                tap(KEY_U);
                keys.push_back({KEY_LEFTSHIFT, false});
                keys.push_back({KEY_LEFTCTRL, false});
            }
            for (const char32_t k : chars) {
                const Place place = *keymap_.place_for(k);
                keys.push_back({place.code, true, place.shifted});
                keys.push_back({place.code, false, place.shifted});
            }
            if (entry) tap(KEY_SPACE);
        }
        if (!send_keys(keys)) return broken();
        return {};
    }

  private:
    bool usable() const { return keyboard_ && !failed_ && wl_display_get_error(display_) == 0; }

    // A batch that was not confirmed in time leaves the keyboard usable: the compositor
    // may only be slow, and what follows goes out after it on the same connection.
    Status broken() {
        const int err = wl_display_get_error(display_);
        if (!unconfirmed_ || err != 0) failed_ = true;
        return fail(err != 0 ? std::string(std::strerror(err))
                             : std::string("the compositor did not take the keys in time"));
    }

    void send_modifiers(uint32_t depressed) {
        wl_proxy_marshal_flags(keyboard_, request_modifiers, nullptr,
                               wl_proxy_get_version(keyboard_), 0, depressed, 0u, 0u, 0u);
        told_mods_ = depressed;
    }

    void send_key(KeyStroke key) {
        const uint32_t state = key.down ? 1 : 0;
        if (key.down) pace();
        if (key.down) {
            // Shift is told, not pressed: only the characters of the second level see it;
            // every other key goes down with the modifiers as held.
            const uint32_t mods = !key.shifted   ? mods_
                                  : *key.shifted ? (mods_ | mod_shift)
                                                 : (mods_ & ~mod_shift);
            if (mods != told_mods_) send_modifiers(mods);
        }
        wl_proxy_marshal_flags(keyboard_, request_key, nullptr, wl_proxy_get_version(keyboard_), 0,
                               now_ms(), static_cast<uint32_t>(key.code), state);
        const uint32_t bit = key.code == KEY_LEFTSHIFT  ? mod_shift
                             : key.code == KEY_LEFTCTRL ? mod_control
                                                        : 0;
        if (bit != 0) {
            // The compositor does not work the modifier state out from keys of a
            // virtual keyboard: it is told.
            mods_ = key.down ? (mods_ | bit) : (mods_ & ~bit);
            send_modifiers(mods_);
        }
        // libwayland's own buffer is small; keep it from filling up.
        if (++unflushed_ >= 64 && flush()) unflushed_ = 0;
    }

    // Keys leave in bursts: a word goes out at once, a long text in chunks. The
    // compositor passes keys on to the client as fast as it gets them, and drops a
    // client that does not read them in time (a busy one, for a few seconds): bounding
    // the rate keeps a long text from outrunning it, and chunks keep the compositor's
    // writes few and large.
    void pace() {
        using namespace std::chrono;
        constexpr double burst = 32, chunk = 16;
        constexpr auto per_key = milliseconds(8);
        const auto refill = [&] {
            const auto now = steady_clock::now();
            keys_left_ = std::min(
                burst, keys_left_ + duration<double>(now - refilled_) / duration<double>(per_key));
            refilled_ = now;
        };
        refill();
        if (keys_left_ < 1) {
            flush();
            std::this_thread::sleep_for(duration_cast<microseconds>(duration<double, std::milli>(
                (chunk - keys_left_) * duration<double, std::milli>(per_key).count())));
            refill();
        }
        keys_left_ -= 1;
    }

    // The keymap (when it changed), confirmed, then the keys, then the whole batch
    // confirmed.
    bool send_keys(const std::vector<KeyStroke>& keys) {
        if (keymap_.changed()) {
            if (!send_keymap()) return false;
            // A keymap that is only late still reaches the compositor before the keys
            // sent after it on this connection.
            if (!confirm() && !unconfirmed_) return false;
        }
        if (keys.empty()) return true;
        for (const KeyStroke key : keys) send_key(key);
        if (told_mods_ != mods_) send_modifiers(mods_);
        return confirm();
    }

    bool send_keymap() {
        const std::string text = keymap_.text();
        const int fd = ::memfd_create("murro-keymap", MFD_CLOEXEC);
        if (fd < 0) return false;
        // The compositor maps the file and reads a string: the size counts the NUL.
        const size_t size = text.size() + 1;
        bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t n =
                ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        if (ok) {
            // libwayland sends a duplicate of the descriptor; ours is closed below.
            wl_proxy_marshal_flags(keyboard_, request_keymap, nullptr,
                                   wl_proxy_get_version(keyboard_), 0, keymap_format_xkb_v1, fd,
                                   static_cast<uint32_t>(size));
            keymap_.mark_sent();
        }
        ::close(fd);
        return ok;
    }

    // Writes out what libwayland holds, waiting (bounded) while the socket is full.
    bool flush() { return wayland_flush(display_, std::chrono::steady_clock::now() + bound_); }

    // A round trip: true once the compositor has handled every request sent before it.
    bool confirm() {
        const auto deadline = std::chrono::steady_clock::now() + bound_;
        unflushed_ = 0;
        const bool done = wayland_roundtrip(display_, deadline);
        // Past the bound, or with the compositor's socket full, what was sent is still
        // queued and may yet be handled; any other failure ends the keyboard.
        const int err = wl_display_get_error(display_);
        unconfirmed_ =
            !done && ((err == 0 && std::chrono::steady_clock::now() >= deadline) || err == EAGAIN);
        if (!done && (err != 0 || !unconfirmed_)) failed_ = true;
        return done;
    }

    std::chrono::milliseconds bound_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_proxy* seat_ = nullptr;
    wl_proxy* manager_ = nullptr;
    wl_proxy* keyboard_ = nullptr;
    Keymap keymap_;
    uint32_t mods_ = 0;       // the modifiers of the keys held
    uint32_t told_mods_ = 0;  // the modifiers the compositor was told last
    double keys_left_ = 32;
    std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
    size_t unflushed_ = 0;
    bool failed_ = false;
    bool unconfirmed_ = false;
};

}  // namespace

Result<std::unique_ptr<KeySink>> open_wayland_keyboard(std::chrono::milliseconds bound) {
    auto keyboard = std::make_unique<WaylandKeyboard>(bound);
    if (auto ok = keyboard->connect(); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<KeySink>(std::move(keyboard));
}

}  // namespace murro

namespace murro {

Result<std::unique_ptr<KeySink>> open_session_keyboard() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display != nullptr && *display != '\0') {
        auto wayland = open_wayland_keyboard();
        if (wayland) return wayland;
        write_log_line(fmt::format(
            "type: no Wayland virtual keyboard ({}) — keys through /dev/uinput, text through wtype",
            wayland.error().message));
    }
    return open_uinput_keyboard();
}

}  // namespace murro
