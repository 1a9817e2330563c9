// murro: process entry. Diagnostic flags are handled before anything else is built.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "main/entry.h"
#include "main/mic_probe_entry.h"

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
    std::fprintf(stderr, "murro: the application shell is not part of this build; try --caret-probe\n");
    return 101;
}
