/* Test-only LD_PRELOAD library: answers the evdev ioctls for stand-in device nodes.
 *
 * A stand-in node is any FIFO or file named event* in a directory D that has a side
 * file of the same name in the sibling directory "D.side". The side file is read afresh
 * on every call (so a test can change the key state between two reads), one setting
 * per line:
 *   name=AT Translated Set 2 keyboard   (no line: the device has no name)
 *   types=1,4          event types besides EV_SYN
 *   keys=1,28,29       key codes the device has
 *   state=29           key codes held now (EVIOCGKEY)
 *   props=1            input properties (EVIOCGPROP), e.g. 1 INPUT_PROP_DIRECT
 *   fail=id,props      queries that fail with EIO: types name id version props
 *                      keybits otherbits state
 *   rw=0               opening the node read-write fails with EACCES
 *   read=0             opening the node for reading at all fails with EACCES, as a node
 *                      of the input group does for a user outside it
 * Every other descriptor and request goes to the real ioctl and open. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/input.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int murro_evdev_shim_active(void) {
    return 1;
}

struct side {
    int has_name;
    char name[256];
    unsigned char types[4];
    unsigned char keys[KEY_MAX / 8 + 1];
    unsigned char state[KEY_MAX / 8 + 1];
    unsigned char props[INPUT_PROP_MAX / 8 + 1];
    char fail[256];
    int rw_denied;
    int read_denied;
};

static void set_bits(unsigned char* bits, size_t bytes, const char* list) {
    const char* p = list;
    while (*p) {
        char* end;
        long v = strtol(p, &end, 10);
        if (end == p) break;
        if (v >= 0 && (size_t)v / 8 < bytes) bits[v / 8] |= (unsigned char)(1u << (v % 8));
        p = *end == ',' ? end + 1 : end;
    }
}

/* The side file of a node path, when the node is a stand-in. */
static int side_path_of(const char* node, char* out, size_t size) {
    const char* slash = strrchr(node, '/');
    if (!slash || strncmp(slash + 1, "event", 5) != 0) return 0;
    int n = snprintf(out, size, "%.*s.side%s", (int)(slash - node), node, slash);
    return n > 0 && (size_t)n < size && access(out, R_OK) == 0;
}

static int load_side(const char* path, struct side* s) {
    memset(s, 0, sizeof *s);
    s->types[0] = 1; /* EV_SYN */
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        if (!strncmp(line, "name=", 5)) {
            s->has_name = 1;
            snprintf(s->name, sizeof s->name, "%.255s", line + 5);
        } else if (!strncmp(line, "types=", 6)) {
            set_bits(s->types, sizeof s->types, line + 6);
        } else if (!strncmp(line, "keys=", 5)) {
            set_bits(s->keys, sizeof s->keys, line + 5);
        } else if (!strncmp(line, "state=", 6)) {
            set_bits(s->state, sizeof s->state, line + 6);
        } else if (!strncmp(line, "props=", 6)) {
            set_bits(s->props, sizeof s->props, line + 6);
        } else if (!strncmp(line, "fail=", 5)) {
            snprintf(s->fail, sizeof s->fail, ",%.250s,", line + 5);
        } else if (!strcmp(line, "rw=0")) {
            s->rw_denied = 1;
        } else if (!strcmp(line, "read=0")) {
            s->read_denied = 1;
        }
    }
    fclose(f);
    return 1;
}

static int fails(const struct side* s, const char* what) {
    char key[64];
    snprintf(key, sizeof key, ",%s,", what);
    return strstr(s->fail, key) != NULL;
}

static int copy_out(void* arg, size_t len, const void* src, size_t have) {
    size_t n = len < have ? len : have;
    memset(arg, 0, len);
    memcpy(arg, src, n);
    return (int)n;
}

typedef int (*ioctl_fn)(int, unsigned long, ...);

static int answer(const struct side* s, unsigned long req, void* arg) {
    const unsigned nr = _IOC_NR(req);
    const size_t len = _IOC_SIZE(req);
    if (_IOC_DIR(req) != _IOC_READ) {
        errno = EINVAL;
        return -1;
    }
    if (nr == _IOC_NR(EVIOCGVERSION) && len == sizeof(int)) {
        if (fails(s, "version")) {
            errno = EIO;
            return -1;
        }
        *(int*)arg = EV_VERSION;
        return 0;
    }
    if (nr == _IOC_NR(EVIOCGID) && len == sizeof(struct input_id)) {
        if (fails(s, "id")) {
            errno = EIO;
            return -1;
        }
        struct input_id id = {BUS_USB, 0x1234, 0x5678, 1};
        memcpy(arg, &id, sizeof id);
        return 0;
    }
    if (nr == _IOC_NR(EVIOCGNAME(0))) {
        if (!s->has_name || fails(s, "name")) {
            errno = ENOENT;
            return -1;
        }
        return copy_out(arg, len, s->name, strlen(s->name) + 1);
    }
    if (nr == _IOC_NR(EVIOCGPROP(0))) {
        if (fails(s, "props")) {
            errno = EIO;
            return -1;
        }
        return copy_out(arg, len, s->props, sizeof s->props);
    }
    if (nr == _IOC_NR(EVIOCGKEY(0))) {
        if (fails(s, "state")) {
            errno = EIO;
            return -1;
        }
        return copy_out(arg, len, s->state, sizeof s->state);
    }
    if (nr == _IOC_NR(EVIOCGBIT(0, 0))) {
        if (fails(s, "types")) {
            errno = EIO;
            return -1;
        }
        return copy_out(arg, len, s->types, sizeof s->types);
    }
    if (nr == _IOC_NR(EVIOCGBIT(EV_KEY, 0))) {
        if (fails(s, "keybits")) {
            errno = EIO;
            return -1;
        }
        return copy_out(arg, len, s->keys, sizeof s->keys);
    }
    if (nr > _IOC_NR(EVIOCGBIT(0, 0)) && nr < _IOC_NR(EVIOCGBIT(EV_MAX, 0))) {
        if (fails(s, "otherbits")) {
            errno = EIO;
            return -1;
        }
        static const unsigned char none[16];
        return copy_out(arg, len, none, sizeof none);
    }
    errno = EINVAL;
    return -1;
}

int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    static ioctl_fn real;
    if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    if (_IOC_TYPE(req) == 'E') {
        char link[64], node[PATH_MAX], side_path[PATH_MAX + 16];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, node, sizeof node - 1);
        if (n > 0) {
            node[n] = 0;
            struct side s;
            if (side_path_of(node, side_path, sizeof side_path) && load_side(side_path, &s))
                return answer(&s, req, arg);
        }
    }
    return real(fd, req, arg);
}

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

static int open_denied(const char* path, int flags) {
    const int mode = flags & O_ACCMODE;
    if (mode == O_WRONLY || !path) return 0;
    char side_path[PATH_MAX + 16];
    struct side s;
    if (!side_path_of(path, side_path, sizeof side_path) || !load_side(side_path, &s)) return 0;
    return s.read_denied || (mode == O_RDWR && s.rw_denied);
}

#define OPEN_WRAPPER(fname)                                  \
    int fname(const char* path, int flags, ...) {            \
        static open_fn real;                                 \
        if (!real) real = (open_fn)dlsym(RTLD_NEXT, #fname); \
        mode_t mode = 0;                                     \
        if (flags & (O_CREAT | O_TMPFILE)) {                 \
            va_list ap;                                      \
            va_start(ap, flags);                             \
            mode = va_arg(ap, mode_t);                       \
            va_end(ap);                                      \
        }                                                    \
        if (open_denied(path, flags)) {                      \
            errno = EACCES;                                  \
            return -1;                                       \
        }                                                    \
        return real(path, flags, mode);                      \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(fname)                                  \
    int fname(int dirfd, const char* path, int flags, ...) {   \
        static openat_fn real;                                 \
        if (!real) real = (openat_fn)dlsym(RTLD_NEXT, #fname); \
        mode_t mode = 0;                                       \
        if (flags & (O_CREAT | O_TMPFILE)) {                   \
            va_list ap;                                        \
            va_start(ap, flags);                               \
            mode = va_arg(ap, mode_t);                         \
            va_end(ap);                                        \
        }                                                      \
        if (path[0] == '/' && open_denied(path, flags)) {      \
            errno = EACCES;                                    \
            return -1;                                         \
        }                                                      \
        return real(dirfd, path, flags, mode);                 \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)
