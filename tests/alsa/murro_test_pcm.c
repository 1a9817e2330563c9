/*
 * A capture-only ALSA plugin for tests: "murrotest". It plays the data of a WAV file
 * (or a raw file) in exactly the format, channel count and rate its configuration names,
 * in real time or unpaced, and can hang or fail on demand. Loaded by a test HOME's
 * .asoundrc:
 *
 *   pcm_type.murrotest { lib "/abs/path/libasound_module_pcm_murrotest.so" }
 *   pcm.!default {
 *       type murrotest
 *       file "/abs/in.wav"     # samples after the WAV header (raw when not RIFF)
 *       format "S16_LE"        # the one format offered
 *       channels 2             # the one channel count offered
 *       rate 48000             # the one rate offered
 *       pace true              # real time (false: everything at once)
 *       end "silence"          # after the data: "silence", "loop" or "error" (EIO)
 *       hang "none"            # "open": never return from open
 *       fail "none"            # "open", "hw_params", "start" or "read": fail with errno
 *       errno 16               # the error number of fail (EBUSY)
 *       fail_after 0           # for fail "read": frames delivered first
 *       xrun_after 0           # one overrun (recoverable) after this many frames
 *       suspend_after 0        # one suspend after this many frames (resume restarts)
 *       stall_after 0          # after this many frames a read blocks for stall_seconds
 *       stall_seconds 30
 *       hup_after 0            # after this many frames poll reports only POLLHUP and
 *                              # reads fail with ENODEV (an unplugged device)
 *       poll_delay_ms 0        # every poll answer takes this long (a capture thread
 *                              # that falls behind on a busy machine)
 *       start_when "/abs/file" # paced: the device captures nothing until this file
 *                              # exists, then the recording begins in real time
 *       hold_after 0           # paced: after this many frames the device captures
 *       hold_until "/abs/file" # nothing until this file exists, then goes on in real
 *                              # time (a test makes the recording wait for its cue)
 *       marker "/abs/file"     # created when open is reached
 *       stamp "/abs/file"      # each start writes its CLOCK_MONOTONIC time there, in ns
 *   }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum end_mode { END_SILENCE, END_LOOP, END_ERROR };
enum fail_point { FAIL_NONE, FAIL_OPEN, FAIL_HW_PARAMS, FAIL_START, FAIL_READ };

struct murrotest {
    snd_pcm_ioplug_t io;
    unsigned char* data;
    size_t data_bytes;
    size_t data_pos;
    int pace;
    enum end_mode end;
    enum fail_point fail;
    int fail_errno;
    uint64_t fail_after;
    uint64_t xrun_after;
    int xrun_done;
    uint64_t suspend_after;
    int suspend_done;
    uint64_t stall_after;
    uint64_t stall_seconds;
    uint64_t hup_after;
    uint64_t poll_delay_ms;
    uint64_t hold_after;
    char* hold_until;   /* while held: the file that ends the hold, else NULL */
    char* start_when;   /* until begun: the file that begins the recording, else NULL */
    uint64_t held;      /* frames of real time the hold took */
    uint64_t delivered; /* frames handed to the application */
    uint64_t produced;  /* frames the "device" has captured since prepare */
    struct timespec started;
    char* stamp; /* where a start writes its time, or NULL */
    int running;
    snd_pcm_format_t format;
    unsigned channels, rate;
};

static uint64_t elapsed_frames(const struct murrotest* t) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = (int64_t)(now.tv_sec - t->started.tv_sec) * 1000000000LL +
                       (now.tv_nsec - t->started.tv_nsec);
    return ns <= 0 ? 0 : (uint64_t)((__int128)ns * t->rate / 1000000000LL);
}

static void update_produced(struct murrotest* t) {
    if (!t->running) return;
    if (t->pace) {
        if (t->start_when) {
            if (access(t->start_when, F_OK) != 0) {
                /* Not begun: the time passes uncaptured, as during a hold. */
                t->held = elapsed_frames(t);
                t->produced = 0;
                return;
            }
            free(t->start_when);
            t->start_when = NULL;
        }
        uint64_t now = elapsed_frames(t) - t->held;
        if (t->hold_until) {
            /* Counted in frames handed over, which a restart after an overrun keeps. */
            const uint64_t room = t->delivered < t->hold_after ? t->hold_after - t->delivered : 0;
            const uint64_t cap = (uint64_t)t->io.appl_ptr + room;
            if (now > cap) {
                if (access(t->hold_until, F_OK) == 0) {
                    /* Released: the recording goes on from where it waited. */
                    free(t->hold_until);
                    t->hold_until = NULL;
                }
                t->held += now - cap;
                now = cap;
            }
        }
        t->produced = now;
    } else {
        /* Unpaced: the buffer is always full. */
        t->produced = t->io.appl_ptr + t->io.buffer_size;
    }
}

static snd_pcm_sframes_t mt_pointer(snd_pcm_ioplug_t* io) {
    struct murrotest* t = io->private_data;
    update_produced(t);
    if (t->xrun_after && !t->xrun_done && t->delivered >= t->xrun_after) {
        t->xrun_done = 1;
        return -EPIPE;
    }
    if (t->pace && t->produced > (uint64_t)io->appl_ptr + io->buffer_size)
        return -EPIPE; /* a real overrun */
    /* Below the boundary in any test, so the absolute count serves as the pointer. */
    return (snd_pcm_sframes_t)t->produced;
}

static snd_pcm_sframes_t mt_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    struct murrotest* t = io->private_data;
    if (t->fail == FAIL_READ && t->delivered + size > t->fail_after) return -t->fail_errno;
    if (t->hup_after && t->delivered >= t->hup_after) return -ENODEV;
    if (t->stall_after && t->delivered >= t->stall_after) {
        /* A source that stopped answering: the read blocks, whatever the caller does. */
        struct timespec left = {(time_t)t->stall_seconds, 0};
        while (nanosleep(&left, &left) < 0 && errno == EINTR) {
        }
    }
    const size_t frame = (size_t)snd_pcm_format_physical_width(t->format) / 8 * t->channels;
    unsigned char* dst = (unsigned char*)areas[0].addr + (areas[0].first / 8) + offset * frame;
    size_t want = size * frame;
    while (want > 0) {
        if (t->data_pos >= t->data_bytes) {
            if (t->end == END_ERROR) return -EIO;
            if (t->end == END_LOOP && t->data_bytes >= frame) {
                t->data_pos = 0;
                continue;
            }
            snd_pcm_format_set_silence(t->format, dst, (unsigned)(want / (frame / t->channels)));
            break;
        }
        size_t n = t->data_bytes - t->data_pos;
        if (n > want) n = want;
        memcpy(dst, t->data + t->data_pos, n);
        t->data_pos += n;
        dst += n;
        want -= n;
    }
    t->delivered += size;
    return (snd_pcm_sframes_t)size;
}

static int arm_timer(struct murrotest* t, int on) {
    struct itimerspec spec;
    memset(&spec, 0, sizeof spec);
    if (on) {
        const uint64_t ns = (uint64_t)t->io.period_size * 1000000000ULL / t->rate;
        spec.it_interval.tv_sec = (time_t)(ns / 1000000000ULL);
        spec.it_interval.tv_nsec = (long)(ns % 1000000000ULL);
        spec.it_value = spec.it_interval;
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    return timerfd_settime(t->io.poll_fd, 0, &spec, NULL);
}

static int mt_start(snd_pcm_ioplug_t* io) {
    struct murrotest* t = io->private_data;
    if (t->fail == FAIL_START) return -t->fail_errno;
    clock_gettime(CLOCK_MONOTONIC, &t->started);
    t->held = 0;
    if (t->stamp) {
        /* Benchmarks map sample positions to the clock with this. */
        FILE* f = fopen(t->stamp, "we");
        if (f) {
            fprintf(f, "%lld\n",
                    (long long)t->started.tv_sec * 1000000000LL + (long long)t->started.tv_nsec);
            fclose(f);
        }
    }
    t->produced = 0;
    t->running = 1;
    if (t->pace) return arm_timer(t, 1) < 0 ? -errno : 0;
    return 0;
}

static int mt_stop(snd_pcm_ioplug_t* io) {
    struct murrotest* t = io->private_data;
    t->running = 0;
    if (t->pace) arm_timer(t, 0);
    return 0;
}

static int mt_prepare(snd_pcm_ioplug_t* io) {
    struct murrotest* t = io->private_data;
    t->running = 0;
    t->produced = 0;
    if (t->pace) arm_timer(t, 0);
    return 0;
}

static int mt_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
    (void)params;
    struct murrotest* t = io->private_data;
    if (t->fail == FAIL_HW_PARAMS) return -t->fail_errno;
    return 0;
}

static int mt_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                           unsigned short* revents) {
    struct murrotest* t = io->private_data;
    (void)nfds;
    if (t->poll_delay_ms) {
        struct timespec left = {(time_t)(t->poll_delay_ms / 1000),
                                (long)(t->poll_delay_ms % 1000) * 1000000L};
        while (nanosleep(&left, &left) < 0 && errno == EINTR) {
        }
    }
    if (t->pace && (pfd[0].revents & POLLIN)) {
        uint64_t ticks;
        while (read(io->poll_fd, &ticks, sizeof ticks) < 0 && errno == EINTR) {
        }
    }
    *revents = 0;
    if (t->hup_after && t->delivered >= t->hup_after) {
        *revents = POLLHUP;
        return 0;
    }
    if (t->suspend_after && !t->suspend_done && t->delivered >= t->suspend_after) {
        /* The system suspended: the next read says so, and resume restarts the device. */
        t->suspend_done = 1;
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
        *revents = POLLIN;
        return 0;
    }
    if (io->state == SND_PCM_STATE_XRUN) {
        *revents = POLLERR;
        return 0;
    }
    update_produced(t);
    if (t->running && t->produced >= (uint64_t)io->appl_ptr + io->period_size) *revents = POLLIN;
    if (t->xrun_after && !t->xrun_done && t->delivered >= t->xrun_after) *revents = POLLIN;
    return 0;
}

static int mt_resume(snd_pcm_ioplug_t* io) {
    /* Like a hardware driver that resumes where it was: running again, no prepare. */
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
    return 0;
}

static int mt_close(snd_pcm_ioplug_t* io) {
    struct murrotest* t = io->private_data;
    if (io->poll_fd >= 0) close(io->poll_fd);
    free(t->data);
    free(t->stamp);
    free(t->hold_until);
    free(t->start_when);
    free(t);
    return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = mt_start,
    .stop = mt_stop,
    .pointer = mt_pointer,
    .transfer = mt_transfer,
    .close = mt_close,
    .hw_params = mt_hw_params,
    .prepare = mt_prepare,
    .poll_revents = mt_poll_revents,
    .resume = mt_resume,
};

static uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* The file's samples: the "data" chunk of a RIFF/WAVE file, or the whole file. */
static int load_file(struct murrotest* t, const char* path) {
    FILE* f = fopen(path, "rbe");
    if (!f) return -errno;
    size_t cap = 1 << 16, len = 0;
    unsigned char* buf = malloc(cap);
    size_t n;
    while (buf && (n = fread(buf + len, 1, cap - len, f)) > 0) {
        len += n;
        if (len == cap) {
            unsigned char* grown = realloc(buf, cap * 2);
            if (!grown) {
                free(buf);
                buf = NULL;
                break;
            }
            buf = grown;
            cap *= 2;
        }
    }
    fclose(f);
    if (!buf) return -ENOMEM;
    size_t start = 0, bytes = len;
    if (len >= 12 && memcmp(buf, "RIFF", 4) == 0 && memcmp(buf + 8, "WAVE", 4) == 0) {
        size_t pos = 12;
        bytes = 0;
        while (pos + 8 <= len) {
            const uint32_t size = le32(buf + pos + 4);
            if (memcmp(buf + pos, "data", 4) == 0) {
                start = pos + 8;
                bytes = size > len - start ? len - start : size;
                break;
            }
            pos += 8 + size + (size & 1);
        }
    }
    memmove(buf, buf + start, bytes);
    t->data = buf;
    t->data_bytes = bytes;
    return 0;
}

static int get_string(snd_config_t* n, const char** out) {
    if (snd_config_get_string(n, out) < 0) return -EINVAL;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(murrotest) {
    (void)root;
    snd_config_iterator_t i, next;
    const char* file = NULL;
    const char* marker = NULL;
    const char* hang = "none";
    struct murrotest* t;
    int err;
    long v;

    if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
    t = calloc(1, sizeof *t);
    if (!t) return -ENOMEM;
    t->format = SND_PCM_FORMAT_S16_LE;
    t->channels = 1;
    t->rate = 16000;
    t->pace = 1;
    t->fail_errno = EBUSY;
    t->stall_seconds = 30;

    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        const char* s;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        if (strcmp(id, "file") == 0) {
            if ((err = get_string(n, &file)) < 0) goto fail;
        } else if (strcmp(id, "marker") == 0) {
            if ((err = get_string(n, &marker)) < 0) goto fail;
        } else if (strcmp(id, "stamp") == 0) {
            if ((err = get_string(n, &s)) < 0) goto fail;
            free(t->stamp);
            t->stamp = strdup(s);
        } else if (strcmp(id, "hold_until") == 0) {
            if ((err = get_string(n, &s)) < 0) goto fail;
            free(t->hold_until);
            t->hold_until = strdup(s);
        } else if (strcmp(id, "start_when") == 0) {
            if ((err = get_string(n, &s)) < 0) goto fail;
            free(t->start_when);
            t->start_when = strdup(s);
        } else if (strcmp(id, "format") == 0) {
            if ((err = get_string(n, &s)) < 0) goto fail;
            t->format = snd_pcm_format_value(s);
            if (t->format == SND_PCM_FORMAT_UNKNOWN) {
                err = -EINVAL;
                goto fail;
            }
        } else if (strcmp(id, "channels") == 0 || strcmp(id, "rate") == 0 ||
                   strcmp(id, "errno") == 0 || strcmp(id, "fail_after") == 0 ||
                   strcmp(id, "xrun_after") == 0 || strcmp(id, "suspend_after") == 0 ||
                   strcmp(id, "stall_after") == 0 || strcmp(id, "stall_seconds") == 0 ||
                   strcmp(id, "hup_after") == 0 || strcmp(id, "poll_delay_ms") == 0 ||
                   strcmp(id, "hold_after") == 0) {
            if ((err = snd_config_get_integer(n, &v)) < 0 || v < 0) {
                err = -EINVAL;
                goto fail;
            }
            if (strcmp(id, "channels") == 0)
                t->channels = (unsigned)v;
            else if (strcmp(id, "rate") == 0)
                t->rate = (unsigned)v;
            else if (strcmp(id, "errno") == 0)
                t->fail_errno = (int)v;
            else if (strcmp(id, "fail_after") == 0)
                t->fail_after = (uint64_t)v;
            else if (strcmp(id, "xrun_after") == 0)
                t->xrun_after = (uint64_t)v;
            else if (strcmp(id, "suspend_after") == 0)
                t->suspend_after = (uint64_t)v;
            else if (strcmp(id, "stall_after") == 0)
                t->stall_after = (uint64_t)v;
            else if (strcmp(id, "stall_seconds") == 0)
                t->stall_seconds = (uint64_t)v;
            else if (strcmp(id, "hup_after") == 0)
                t->hup_after = (uint64_t)v;
            else if (strcmp(id, "hold_after") == 0)
                t->hold_after = (uint64_t)v;
            else
                t->poll_delay_ms = (uint64_t)v;
        } else if (strcmp(id, "pace") == 0) {
            if ((err = snd_config_get_bool(n)) < 0) goto fail;
            t->pace = err;
        } else if (strcmp(id, "end") == 0) {
            if ((err = get_string(n, &s)) < 0) goto fail;
            t->end = strcmp(s, "loop") == 0    ? END_LOOP
                     : strcmp(s, "error") == 0 ? END_ERROR
                                               : END_SILENCE;
        } else if (strcmp(id, "hang") == 0) {
            if ((err = get_string(n, &hang)) < 0) goto fail;
        } else if (strcmp(id, "fail") == 0) {
            if ((err = get_string(n, &s)) < 0) goto fail;
            t->fail = strcmp(s, "open") == 0        ? FAIL_OPEN
                      : strcmp(s, "hw_params") == 0 ? FAIL_HW_PARAMS
                      : strcmp(s, "start") == 0     ? FAIL_START
                      : strcmp(s, "read") == 0      ? FAIL_READ
                                                    : FAIL_NONE;
        } else {
            SNDERR("murrotest: unknown field %s", id);
            err = -EINVAL;
            goto fail;
        }
    }

    if (marker) {
        int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    if (strcmp(hang, "open") == 0) {
        for (;;) pause();
    }
    if (t->fail == FAIL_OPEN) {
        err = -t->fail_errno;
        goto fail;
    }
    if (t->channels == 0 || t->rate == 0) {
        err = -EINVAL;
        goto fail;
    }
    if (file && (err = load_file(t, file)) < 0) goto fail;

    t->io.version = SND_PCM_IOPLUG_VERSION;
    t->io.name = "murro test capture";
    t->io.callback = &callbacks;
    t->io.private_data = t;
    t->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    t->io.poll_events = POLLIN;
    if (t->pace) {
        t->io.poll_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    } else {
        /* Always readable: the unpaced source never makes anyone wait. */
        t->io.poll_fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (t->io.poll_fd < 0) {
        err = -errno;
        goto fail;
    }

    err = snd_pcm_ioplug_create(&t->io, name, stream, mode);
    if (err < 0) {
        close(t->io.poll_fd);
        goto fail;
    }
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    unsigned int format = (unsigned int)t->format;
    if ((err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_FORMAT, 1, &format)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_CHANNELS, t->channels,
                                               t->channels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_RATE, t->rate, t->rate)) <
            0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16,
                                               1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
        snd_pcm_ioplug_delete(&t->io);
        return err;
    }
    *pcmp = t->io.pcm;
    return 0;

fail:
    free(t->data);
    free(t->stamp);
    free(t->hold_until);
    free(t->start_when);
    free(t);
    return err;
}

SND_PCM_PLUGIN_SYMBOL(murrotest);
