// A stand-in for "murro --mic-probe" whose behaviour the test picks with MURRO_STUB_MODE.
// Like the real child it reports that it runs before anything else, after a start-up
// of MURRO_STUB_START_MS milliseconds; mode "noreport" never gets that far.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/process.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--mic-probe") != 0) {
        std::printf("bad arguments\n");
        return 3;
    }
    const char* env = std::getenv("MURRO_STUB_MODE");
    const std::string mode = env ? env : "";
    if (mode == "noreport") {
        for (;;) ::pause();
    }
    if (const char* start = std::getenv("MURRO_STUB_START_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(start)));
    murro::report_ready();
    if (mode == "ok") return 0;
    if (mode == "text") {
        std::printf("  \u00a0the microphone is busy \n\n");
        return 2;
    }
    if (mode == "empty") return 2;
    if (mode == "badutf8") {
        std::printf("\xff\xfe broken\n");
        return 2;
    }
    if (mode == "signal") {
        std::fflush(stdout);
        ::kill(::getpid(), SIGTERM);
        ::pause();
    }
    if (mode == "hang") {
        for (;;) ::pause();
    }
    if (mode == "grandchild") {
        // Leaves a process behind that keeps our standard output open.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::sleep(30);
            _exit(0);
        }
        if (const char* file = std::getenv("MURRO_STUB_PIDFILE")) {
            if (FILE* f = std::fopen(file, "w")) {
                std::fprintf(f, "%d\n", static_cast<int>(pid));
                std::fclose(f);
            }
        }
        std::printf("left a helper behind\n");
        std::fflush(stdout);
        _exit(2);
    }
    if (mode == "fds") {
        // Every open descriptor but the one reading the directory.
        DIR* dir = ::opendir("/proc/self/fd");
        std::string list;
        while (dirent* e = dir ? ::readdir(dir) : nullptr) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(dir)) continue;
            list += std::string(e->d_name) + " ";
        }
        if (dir) ::closedir(dir);
        std::printf("fds: %s\n", list.c_str());
        return 2;
    }
    std::printf("unknown mode\n");
    return 4;
}
