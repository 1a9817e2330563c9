#pragma once
// Reading and writing files so that nothing is lost and nothing hangs: bounded reads of
// regular files only, every byte written or an error, and whole-file replacement that
// leaves either the old file or the new one, never a mix or a stub, even when the
// machine stops in the middle.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace murro {

// Writes all of bytes to fd, retrying after signals and short writes. Returns 0, or
// the errno of the failing write (EIO when the descriptor takes no more bytes).
int write_all(int fd, std::string_view bytes) noexcept;

// Which step of a file write failed, on which path, with the system's error number.
struct FileError {
    std::string what;  // "cannot create", "cannot write", "cannot rename", ...
    std::filesystem::path path;
    int err = 0;

    // "<what> <path>: <system text>"
    std::string message() const;
};

using FileStatus = std::expected<void, FileError>;

struct ReplaceOptions {
    // Mode of the new file, narrowed by the umask unless exact_mode (secrets: 0600
    // exactly, whatever the umask).
    mode_t mode = 0666;
    bool exact_mode = false;
    // Name of the temporary file in the target's directory. Empty: a name of its own
    // per write ("." + file name + ".<pid>.<n>.tmp"), so concurrent writers never share
    // one. A fixed name is removed first when a stale one is there.
    std::string temp_name;
};

// Replaces path with bytes: writes a fresh temporary file beside it (never through a
// symlink, never reusing a leftover file), flushes it to disk, renames it over path and
// flushes the directory. The parent directory must exist. On failure path is untouched
// and the temporary file is gone.
FileStatus replace_file(const std::filesystem::path& path, std::string_view bytes,
                        const ReplaceOptions& options = {});

// Reads the whole of a regular file of at most max_bytes. Whatever stands at the path,
// the read ends: a FIFO does not block the open, a directory or device is refused
// (EINVAL) and a larger file is refused (EFBIG) rather than read. The error is an errno.
std::expected<std::string, int> read_regular_file(const std::filesystem::path& path,
                                                  size_t max_bytes);

// Removes what writers killed mid-replace left in dir: replace_file's own temporary
// names for file_name (".<file_name>.<pid>.<n>.tmp") whose process is gone. Names of
// any other form, and those of a live process, are left alone. Returns how many went.
int remove_stale_temp_files(const std::filesystem::path& dir, std::string_view file_name);

// Renames from to to and flushes the directory of to, so the rename survives a crash
// (from must already be flushed).
FileStatus rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace murro
