// The token files hold whatever was left there: another program's bytes, a torn copy,
// text in any encoding. What the reader gives is whole UTF-8, non-empty, with no white
// space at either end, and part of the file; a key that is stored reads back trimmed.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "state/token.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string scratch;  // a file name of our own, in a private directory

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where possible: every stored file is flushed to disk.
    std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir += "/murro-fuzz-token-XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    static const std::string home = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    });
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    scratch = dir + "/read-me";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);

    const auto token = murro::read_token_file(std::filesystem::path(scratch));
    if (token) {
        check(!token->empty() && murro::valid_utf8(*token));
        check(murro::trim_unicode(*token) == *token);
        check(bytes.find(*token) != std::string_view::npos);
    } else {
        check(!murro::valid_utf8(bytes) || murro::trim_unicode(bytes).empty());
    }

    // Storing is a sign-in's write: a whole key comes back as the reader gives it.
    if (size > 0 && data[0] % 16 == 0 && murro::valid_utf8(bytes)) {
        check(murro::store_token(bytes).has_value());
        check(murro::load_token() == token);
        murro::delete_token();
        check(!murro::load_token());
    }
    return 0;
}
