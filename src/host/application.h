#pragma once
// What the rest of the program may ask of the windowing side (the shell implements it),
// without depending on GTK: window operations by label, events to the pages and the
// exit request. Every operation may be
// called from any thread; the shell carries it out on the main loop. A window that does
// not exist makes an operation do nothing; window operations ignore their own errors.
// Queries wait for the main loop's answer, at most a few seconds, and give none when it
// does not come.
#include <optional>
#include <string>
#include <string_view>

namespace murro::host {

// Logical pixels unless said otherwise.
struct Size {
    int width = 0;
    int height = 0;
};

struct Monitor {
    std::string name;
    int x = 0, y = 0;           // physical pixels
    int width = 0, height = 0;  // physical pixels
    double scale = 1.0;
};

class App {
  public:
    virtual ~App() = default;

    // Events reach every window's page in the order they were emitted. The payload is
    // JSON text, handed to the page as data (never spliced into script source).
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    virtual void request_exit(int code) = 0;

    virtual bool has_window(std::string_view label) = 0;
    virtual void center(std::string_view label) = 0;
    virtual void show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual void minimize(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void set_focus(std::string_view label) = 0;
    virtual void set_always_on_top(std::string_view label, bool on) = 0;
    virtual void set_size(std::string_view label, Size logical) = 0;
    virtual void set_position(std::string_view label, int x, int y) = 0;  // physical pixels
    virtual void set_ignore_pointer(std::string_view label, bool ignore) = 0;
    virtual std::optional<Size> outer_size(std::string_view label) = 0;  // physical pixels
    virtual std::optional<Monitor> primary_monitor() = 0;
};

}  // namespace murro::host

namespace murro::host {

// The application-handle cell: filled once by start-up (before the hotkey threads
// start) and read without a lock by threads that must reach the windows. A second
// store keeps the first value. Null until filled.
App* app_handle();
void store_app_handle(App* app);

}  // namespace murro::host
