#!/usr/bin/env bash
# in_netns.sh PROGRAM [ARGS...]: runs PROGRAM in a private network namespace with its
# own loopback, so a test can own a fixed port (such as the sign-in port) without
# colliding with anything on the machine. Exits 77 (skip) when no namespace can be made.
set -euo pipefail
if ! unshare -n true 2>/dev/null; then
    echo "SKIP: cannot make a private network namespace (needs root)"
    exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$@"' in_netns "$@"
