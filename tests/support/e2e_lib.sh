# Helpers for the end-to-end scripts: a private HOME, waits on conditions (never fixed
# sleeps for what can be awaited), murro started in the background, the stand-in model
# and microphones, and a headless sway session.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_for <seconds> <command...>: polls the command until it succeeds.
wait_for() {
    local limit=$1; shift
    local end=$((SECONDS + limit))
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}

# sanitizer_env: the sanitizer options in force, one NAME=VALUE a line, for a child the
# script starts with a cleared environment (env -i): without them a sanitized child
# reports nowhere the stage looks and runs without its suppressions.
sanitizer_env() {
    local v
    for v in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
        if [ -n "${!v:-}" ]; then printf '%s=%s\n' "$v" "${!v}"; fi
    done
}

new_home() {
    HOME=$(mktemp -d /tmp/murro-e2e-XXXXXX)
    export HOME
    unset XDG_CONFIG_HOME XDG_DATA_HOME
    export XDG_RUNTIME_DIR=$HOME/run
    mkdir -p "$HOME/.config" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    trap 'cleanup' EXIT
}

MURRO_PIDS=()
cleanup() {
    for p in "${MURRO_PIDS[@]:-}"; do
        [ -n "$p" ] && kill "$p" 2>/dev/null || true
    done
    for p in "${MURRO_PIDS[@]:-}"; do
        [ -n "$p" ] && wait "$p" 2>/dev/null || true
    done
    rm -rf "$HOME"
}

BUS_NAME=app.murro.desktop.SingleInstance
OBJECT_PATH=/app/murro/desktop/SingleInstance

bus_name_owned() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$BUS_NAME" 2>/dev/null | grep -q true
}
overlay_visible() { xdotool search --onlyvisible --name '^murro$' >/dev/null 2>&1; }
# The roles of murro's X windows, one per line ("overlay", "indicator").
murro_window_roles() {
    local w
    for w in $(xdotool search --class '^murro$' 2>/dev/null); do
        xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | sed -n 's/.*= "\(.*\)"/\1/p'
    done | sort
}
both_windows_exist() { [ "$(murro_window_roles | tr '\n' ' ')" = "indicator overlay " ]; }
visible_murro_count() { xdotool search --onlyvisible --class '^murro$' 2>/dev/null | wc -l; }

# start_murro <binary> <args...>: sets MURRO_PID.
start_murro() {
    local bin=$1; shift
    "$bin" "$@" >"$HOME/stdout.txt" 2>"$HOME/stderr.txt" &
    MURRO_PID=$!
    MURRO_PIDS+=("$MURRO_PID")
}

# wait_exit <pid> <seconds>: sets EXIT_CODE; fails when the process outlives the bound.
wait_exit() {
    local pid=$1 limit=$2
    wait_for "$limit" bash -c "! kill -0 $pid 2>/dev/null" || fail "process $pid did not end within ${limit}s"
    set +e
    wait "$pid"
    EXIT_CODE=$?
    set -e
}

# install_stand_in_model <models-dir> [home]: the stand-in transducer's four files where
# murro looks for its speech model.
install_stand_in_model() {
    local dest=${2:-$HOME}/.local/share/murro/models/nemotron-multi
    mkdir -p "$dest"
    cp "$1"/{encoder.onnx,encoder.onnx.data,decoder_joint.onnx,tokenizer.model} "$dest/"
}

# file_microphone: ALSA's default capture device reads two seconds of silence from a file.
file_microphone() {
    head -c 64000 /dev/zero >"$HOME/mic.raw"
    cat >"$HOME/.asoundrc" <<ASOUND
pcm.!default { type asym capture.pcm "cap" playback.pcm "null" }
pcm.cap { type file slave.pcm "null" file "/dev/null" infile "$HOME/mic.raw" format "raw" }
ASOUND
}

# plugin_microphone <plugin> <wav> [home [options]]: the default capture device is the
# test plugin playing the 16 kHz mono WAV file in real time, then silence; options are
# more of the plugin's settings (see tests/alsa/murro_test_pcm.c).
plugin_microphone() {
    cat >"${3:-$HOME}/.asoundrc" <<ASOUND
pcm_type.murrotest { lib "$1" }
pcm.!default { type murrotest file "$2" format "S16_LE" channels 1 rate 16000 pace true end "silence" ${4:-} }
ASOUND
}

# Headless sway runs as the unprivileged user nobody, because sway refuses root.
# need_sway <command...>: skips (77) unless sway and the commands are there and the
# script runs as root with a user nobody to hand the session to.
need_sway() {
    local c
    for c in sway "$@"; do
        command -v "$c" >/dev/null || { echo "skip: $c missing"; exit 77; }
    done
    [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v runuser >/dev/null \
        || { echo "skip: needs root to run sway as an unprivileged user"; exit 77; }
}

# need_nobody_reads <program> <file>: skips (77) unless the unprivileged user can run the
# program and read the file (a build tree under a private home cannot serve the session).
need_nobody_reads() {
    runuser -u nobody -- test -x "$1" || { echo "skip: the build tree is not reachable for nobody"; exit 77; }
    runuser -u nobody -- test -r "$2" || { echo "skip: the models are not readable for nobody"; exit 77; }
}

# new_sway_work <name>: makes SWAY_WORK, the session's HOME (removed at exit).
new_sway_work() {
    SWAY_WORK=$(mktemp -d "/tmp/$1-XXXXXX")
    trap 'rm -rf "$SWAY_WORK"' EXIT
    mkdir -p "$SWAY_WORK/run"
    printf 'output HEADLESS-1 resolution 1280x800\n' >"$SWAY_WORK/sway.cfg"
}

# in_sway <seconds> <script>: runs the bash script as nobody in a headless sway session
# whose HOME is SWAY_WORK, with WAYLAND_DISPLAY, GDK_BACKEND and MURRO_SWAY_PID (the
# compositor's process, for tests that stall it) set for it; everything
# in SWAY_WORK is handed to nobody first. Fails when sway does not start or the bound
# passes; the script's own outcome is for it to leave in SWAY_WORK. The script may use
#   wait_file FILE SECONDS   true once FILE exists, false when the bound passes first
#   end_process PID          TERM to its child PID, KILL 10 s later; reaps it
# Bounds count time, not polls: on a busy machine every poll's sleep takes far longer
# than asked. sway's start and end take at most 60 s of the limit.
in_sway() {
    local limit=$1 script=$2 work=$SWAY_WORK
    cat >"$work/session.sh" <<SESSION
#!/usr/bin/env bash
export HOME=$work XDG_RUNTIME_DIR=$work/run
export WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
export LANG=C.UTF-8
unset DISPLAY XDG_CONFIG_HOME XDG_DATA_HOME
wait_file() {
    local end=\$((SECONDS + \$2))
    until [ -e "\$1" ]; do
        [ \$SECONDS -lt \$end ] || return 1
        sleep 0.1
    done
}
end_process() {
    kill "\$1" 2>/dev/null || { wait "\$1" 2>/dev/null; return 0; }
    (sleep 10; kill -9 "\$1" 2>/dev/null) &
    local killer=\$!
    wait "\$1" 2>/dev/null
    kill \$killer 2>/dev/null
    wait \$killer 2>/dev/null
    return 0
}
export -f wait_file end_process
sway -c $work/sway.cfg >$work/sway.log 2>&1 &
sway_pid=\$!
wait_file $work/run/wayland-1 40 || { echo "sway did not start"; end_process \$sway_pid; exit 2; }
export WAYLAND_DISPLAY=wayland-1 GDK_BACKEND=wayland MURRO_SWAY_PID=\$sway_pid
bash "$script"
end_process \$sway_pid
exit 0
SESSION
    chown -R nobody:nogroup "$work"
    chmod 700 "$work/run"
    chmod 755 "$work" "$work/session.sh"
    timeout "$limit" runuser -u nobody -- "$work/session.sh" \
        || fail "the sway run failed: $(tail -5 "$work/sway.log")"
}

# test_in_field <seconds> <field program> <test program>: in a headless sway session
# (new_sway_work first), starts the text field (the GTK one or the Chromium one: both
# take <text file> <key fifo> <ack fifo>), waits until it has the focus and runs the test
# program once with MURRO_WORK (SWAY_WORK), MURRO_FIELD_FILE (the field's text) and
# MURRO_FIELD_BIN (the field program, for a second window) set.
# Prints the test's output; fails unless the field got the focus and the test passed.
test_in_field() {
    local limit=$1 field_bin=$2 test_bin=$3 work=$SWAY_WORK
    cat >"$work/inner.sh" <<INNER
export MURRO_WORK=$work MURRO_FIELD_FILE=$work/field.txt MURRO_FIELD_BIN=$field_bin
: > $work/field.txt
mkfifo $work/keys.fifo $work/acks.fifo
"$field_bin" $work/field.txt $work/keys.fifo $work/acks.fifo >$work/field.log 2>&1 &
field_pid=\$!
wait_file $work/field.txt.ready 90
"$test_bin" >$work/test.out 2>&1
echo \$? >$work/test.rc
end_process \$field_pid
INNER
    in_sway "$limit" "$work/inner.sh"
    cat "$work/test.out" 2>/dev/null || true
    [ -e "$work/field.txt.ready" ] || fail "the text field never got the focus: $(cat "$work/field.log")"
    if [ "$(cat "$work/test.rc")" != 0 ]; then
        cat "$work/.config/murro/murro.log" 2>/dev/null || true
        fail "the test in the field failed"
    fi
}
