# Helpers for the real-program page tests: a user signed in (a token file), with the
# speech model's files present and a microphone that ALSA feeds from a file, and ways to
# read what the pages say on the console (MURRO_WEBKIT_CONSOLE) and to drive them by the
# keyboard. Sourced after ../support/e2e_lib.sh and new_home.

# signed_in_user STAND-IN-MODEL-DIR
signed_in_user() {
    local models=$1
    config=$HOME/.config/murro
    settings=$config/settings.json
    mkdir -p "$config" && chmod 700 "$config"
    (umask 077 && printf 'e2e-test-key\n' >"$config/token")
    install_stand_in_model "$models"
    file_microphone
    export MURRO_WEBKIT_CONSOLE=1
}
# Without the configuration there is no default capture device.
microphone_off() { rm -f "$HOME/.asoundrc"; }

console() { cat "$HOME/stdout.txt" "$HOME/stderr.txt" 2>/dev/null; }
said() { console | grep -qF -- "$1"; }
said_times() { console | grep -cF -- "$1" || true; }
page_errors() {
    console | grep -E "CONSOLE" | grep -Ei "error|exception|unhandled|rejection" || true
}
check_no_errors() {
    local e
    e=$(page_errors)
    [ -z "$e" ] || fail "a page reported an error: $e"
}
overlay_id() { xdotool search --onlyvisible --name '^murro$' 2>/dev/null | head -n 1; }
keys() { xdotool key --window "$win" --delay 120 "$@"; }
# shot NAME: a PNG of the overlay window in the directory $shots.
shot() {
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/window_shot.py" "$win" "$shots/$1.png" \
        || fail "no screenshot $1"
}
