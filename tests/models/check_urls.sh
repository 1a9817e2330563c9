#!/usr/bin/env bash
# The configure-time check of the model URL settings: good locations pass, a path that
# does not end as required (or plain http) stops the configuration.
set -u
here=$(cd "$(dirname "$0")" && pwd)
T=https://models.example/org/nemo/resolve/main/nemotron-multi
S=https://models.example/org/whisper/resolve/main/ggml-small.bin
H=https://models.example/org/he/resolve/main/ggml-model.int8.bin
failures=0
check() {  # expect(pass|fail) transducer small hebrew
    local expect=$1
    if cmake -DTRANSDUCER="$2" -DSMALL="$3" -DHEBREW="$4" -P "$here/check_urls.cmake" >/dev/null 2>&1; then
        got=pass
    else
        got=fail
    fi
    if [ "$got" != "$expect" ]; then
        echo "expected $expect, got $got: '$2' '$3' '$4'"
        failures=$((failures + 1))
    fi
}
check pass "$T" "$S" "$H"
check pass "" "" ""                                       # unset: fails clearly at run time
check pass https://127.0.0.1:18443/a/b/resolve/main/x "$S" "$H"
check pass https://mirror.example/prefix/org/nemo/resolve/main/n "$S" "$H"
check fail http://models.example/org/nemo/resolve/main/nemotron-multi "$S" "$H"
check fail https://models.example/org/nemo/resolve/main/ "$S" "$H"
check fail https://models.example/org/nemo/resolve/main/a/b "$S" "$H"
check fail https://models.example/nemo/resolve/main/nemotron-multi "$S" "$H"   # no repository
check fail https://models.example/org/nemo/tree/main/nemotron-multi "$S" "$H"
check fail "$T" https://models.example/org/w/resolve/main/ggml-small.bin.txt "$H"
check fail "$T" https://models.example/org/w/resolve/main/ggml-base.bin "$H"
check fail "$T" https://models.example/org/w/resolve/main/ggml-small.bin?x=1 "$H"
check fail "$T" "$S" https://models.example/org/he/resolve/main/ggml-model.bin
check fail "$T" "$S" https://models.example/org/he/resolve/main/ggml-model-int8.bin
check fail "$T" "$S" 'https://models.example/org/he/resolve/main/ggml-model.int8.bin"'
[ "$failures" -eq 0 ] && echo "all URL checks behaved"
exit "$failures"
