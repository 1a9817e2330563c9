// A file server for the end-to-end download test: serves a directory over HTTPS on
// 127.0.0.1:<port> and prints "ready" once it accepts connections. Runs until killed.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s CERT KEY ROOT PORT\n", argv[0]);
        return 2;
    }
    httplib::SSLServer server(argv[1], argv[2]);
    if (!server.is_valid() || !server.set_mount_point("/", argv[3])) {
        std::fprintf(stderr, "cannot serve %s\n", argv[3]);
        return 1;
    }
    if (!server.bind_to_port("127.0.0.1", std::atoi(argv[4]))) {
        std::fprintf(stderr, "cannot bind 127.0.0.1:%s\n", argv[4]);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
