// murro: process entry. Diagnostic flags are handled before anything else is built;
// otherwise the application runs until an exit request.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "main/app.h"
#include "main/entry.h"
#include "main/mic_probe_entry.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// The page assets compiled into the program (src/main/CMakeLists.txt).
const murro::shell::AssetTable& murro_page_assets();

int main(int argc, char** argv) {
    // A peer that closes a pipe must give us an error to handle, not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv, argv + argc);

    if (murro::has_flag(args, "--caret-probe")) {
        murro::run_caret_probe(murro::caret_probe_seconds(args),
                               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
        return 0;
    }
    if (murro::has_flag(args, "--mic-probe")) {
        auto st = murro::run_mic_probe_child();
        if (st) return 0;
        std::printf("%s\n", st.error().message.c_str());
        std::fflush(stdout);
        return 2;
    }
    const int code = murro::run_application(args, murro_page_assets());
    // Detached threads (tasks, listeners) may still be running: end without running
    // static destructors under them.
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the leak check a sanitized process makes at exit; it runs here instead,
    // and ends the process with the sanitizer's exit code when it finds a leak.
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}
