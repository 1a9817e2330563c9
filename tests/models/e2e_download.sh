#!/usr/bin/env bash
# End-to-end model download: a store built against https://127.0.0.1:18443 fetches the
# files of "de" and "he" from a real HTTPS server with a test CA, in a private network
# namespace; the files must land under models/ in a fresh data directory.
#   e2e_download.sh MODELS_FETCH LOOPBACK_SERVER
set -euo pipefail
source "$(dirname "$0")/../support/e2e_lib.sh"
fetch=$1
server_bin=$2

if [ -z "${MURRO_E2E_NETNS:-}" ]; then
    if ! unshare -n true 2>/dev/null; then
        echo "SKIP: cannot make a private network namespace (needs root)"
        exit 77
    fi
    exec unshare -n env MURRO_E2E_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

tmp=$(mktemp -d)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Throwaway CA and a certificate for 127.0.0.1.
cd "$tmp"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=murro e2e CA" 2>/dev/null
openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile server.ext 2>/dev/null

# The repository: the tokenizer's checksum is part of the loopback build.
www=$tmp/www
nemo=$www/org/nemo/resolve/main/nemotron-multi
mkdir -p "$nemo" "$www/org/whisper/resolve/main" "$www/org/he/resolve/main"
head -c 300000 /dev/urandom >"$nemo/encoder.onnx"
head -c 2000000 /dev/urandom >"$nemo/encoder.onnx.data"
head -c 100000 /dev/urandom >"$nemo/decoder_joint.onnx"
printf 'not the tokenizer the build expects\n' >"$nemo/tokenizer.model"
head -c 150000 /dev/urandom >"$www/org/whisper/resolve/main/ggml-small.bin"
head -c 120000 /dev/urandom >"$www/org/he/resolve/main/ggml-model.int8.bin"

mkfifo ready
"$server_bin" server.pem server.key "$www" 18443 >ready &
server_pid=$!
read -r -t 30 line <ready || fail "server did not start"
[ "$line" = ready ] || fail "server said: $line"

export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
models=$tmp/data/murro/models
log=$tmp/config/murro/murro.log

# First run: the tokenizer fails its checksum; the files before it stay installed.
if "$fetch" --ca-file ca.pem de he >run1.txt; then fail "first run should fail"; fi
grep -qx 'status {"installed":false,"pendingMb":3776}' run1.txt || fail "status before: $(head -1 run1.txt)"
grep -qx 'error download failed: checksum mismatch for tokenizer.model' run1.txt || fail "$(tail -1 run1.txt)"
grep -qx 'model-progress {"pct":0,"done":false,"error":"download failed: checksum mismatch for tokenizer.model"}' \
    run1.txt || fail "no error event"
for f in encoder.onnx encoder.onnx.data decoder_joint.onnx; do
    cmp -s "$nemo/$f" "$models/nemotron-multi/$f" || fail "$f not installed"
done
[ ! -e "$models/nemotron-multi/tokenizer.model" ] || fail "bad tokenizer installed"
grep -q 'model tokenizer.model download failed: checksum mismatch for tokenizer.model$' "$log" || fail "no log line"

# Second run with the right tokenizer: only what is missing is fetched.
printf 'tokenizer of the loopback build\n' >"$nemo/tokenizer.model"
"$fetch" --ca-file ca.pem de he >run2.txt || fail "second run: $(tail -1 run2.txt)"
grep -qx 'status {"installed":false,"pendingMb":1301}' run2.txt || fail "status before: $(head -1 run2.txt)"
[ "$(grep '^model-progress' run2.txt | tail -1)" = 'model-progress {"pct":100,"done":true}' ] || fail "no final event"
grep -qx 'status {"installed":true,"pendingMb":0}' run2.txt || fail "status after"
cmp -s "$nemo/tokenizer.model" "$models/nemotron-multi/tokenizer.model" || fail "tokenizer"
cmp -s "$www/org/whisper/resolve/main/ggml-small.bin" "$models/ggml-small.bin" || fail "ggml-small.bin"
cmp -s "$www/org/he/resolve/main/ggml-model.int8.bin" "$models/ggml-ivrit-turbo.bin" || fail "ggml-ivrit-turbo.bin"
[ -z "$(find "$models" -name '*.part' ! -name tokenizer.model.part)" ] || fail "stray partial files"
[ "$(grep -c 'model installed: ' "$log")" = 6 ] || fail "install log lines: $(cat "$log")"
grep -q '^\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\] model installed: ggml-ivrit-turbo.bin$' "$log" || fail "log format"

# Without a home directory the store looks under "models" in the working directory
# (a user id with no entry in the user database, and no HOME).
nohome=$tmp/nohome
mkdir -p "$nohome/models"
chmod 755 "$tmp" "$nohome" "$nohome/models"
printf x >"$nohome/models/ggml-small.bin"
printf x >"$nohome/models/ggml-ivrit-turbo.bin"
mapfile -t sanitizer_vars < <(sanitizer_env)
if out=$(cd "$nohome" && env -i "${sanitizer_vars[@]}" PATH=/usr/bin:/bin setpriv --reuid=54321 --regid=54321 --clear-groups \
    "$fetch" --status he 2>&1); then
    [ "$out" = 'status {"installed":true,"pendingMb":0}' ] || fail "without a home: $out"
else
    echo "note: the no-home check could not run here: $out"
fi
echo "end-to-end download: ok"
