// LD_PRELOAD stand-in for /dev/uinput, which these machines lack. An open of
// "/dev/uinput" opens the file named by MURRO_UINPUT_SHIM_OUT instead, so the program's
// own code writes its real 24-byte input_event records there; the ioctls on that
// descriptor are logged, one per line, to "<that file>.ioctl" and succeed.
//   MURRO_UINPUT_SHIM_OPEN_ERRNO=13     the open fails with that errno
//   MURRO_UINPUT_SHIM_FAIL=UI_DEV_CREATE that ioctl fails with EINVAL
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static int shim_fd = -1;

static int shim_open(const char* path, int flags) {
    const char* err = getenv("MURRO_UINPUT_SHIM_OPEN_ERRNO");
    if (err && *err) {
        errno = atoi(err);
        return -1;
    }
    const char* out = getenv("MURRO_UINPUT_SHIM_OUT");
    if (!out || !*out) {
        errno = ENOENT;
        return -1;
    }
    (void)path;
    const int fd = syscall(SYS_openat, AT_FDCWD, out,
                           O_WRONLY | O_CREAT | O_TRUNC | (flags & O_CLOEXEC), 0600);
    if (fd >= 0) shim_fd = fd;
    return fd;
}

static int is_uinput(const char* path) {
    return path && strcmp(path, "/dev/uinput") == 0;
}

static int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
    return syscall(SYS_openat, dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (is_uinput(path)) return shim_open(path, flags);
    return real_openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (is_uinput(path)) return shim_open(path, flags);
    return real_openat(AT_FDCWD, path, flags, mode);
}

static void log_ioctl(const char* line) {
    const char* out = getenv("MURRO_UINPUT_SHIM_OUT");
    if (!out) return;
    char name[4096];
    snprintf(name, sizeof name, "%s.ioctl", out);
    FILE* f = fopen(name, "ae");
    if (!f) return;
    fputs(line, f);
    fputc('\n', f);
    fclose(f);
}

static int should_fail(const char* request) {
    const char* f = getenv("MURRO_UINPUT_SHIM_FAIL");
    return f && strcmp(f, request) == 0;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (fd != shim_fd || shim_fd < 0) return syscall(SYS_ioctl, fd, request, arg);

    char line[256];
    const char* name = "?";
    if (request == UI_SET_EVBIT) {
        name = "UI_SET_EVBIT";
        snprintf(line, sizeof line, "UI_SET_EVBIT %ld", (long)arg);
    } else if (request == UI_SET_KEYBIT) {
        name = "UI_SET_KEYBIT";
        snprintf(line, sizeof line, "UI_SET_KEYBIT %ld", (long)arg);
    } else if (request == UI_DEV_SETUP) {
        const struct uinput_setup* s = arg;
        name = "UI_DEV_SETUP";
        snprintf(line, sizeof line,
                 "UI_DEV_SETUP bus=%d vendor=%#x product=%#x version=%#x name=%s ff=%u",
                 s->id.bustype, s->id.vendor, s->id.product, s->id.version, s->name,
                 s->ff_effects_max);
    } else if (request == UI_DEV_CREATE) {
        name = "UI_DEV_CREATE";
        snprintf(line, sizeof line, "UI_DEV_CREATE");
    } else {
        snprintf(line, sizeof line, "ioctl %#lx", request);
    }
    if (should_fail(name)) {
        errno = EINVAL;
        return -1;
    }
    log_ioctl(line);
    return 0;
}
