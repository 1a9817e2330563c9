#!/bin/sh
# wtype for end-to-end runs without a compositor: notes what it was asked to type (its
# last argument, base64) and how far the virtual keyboard's stream (the uinput shim's
# file) had got at that moment, so replay_keys.py can put both back in order.
PATH=/usr/bin:/bin
eval "text=\${$#}"
size=$(stat -c %s "$MURRO_UINPUT_SHIM_OUT" 2>/dev/null || echo 0)
printf '%s\t%s\n' "$size" "$(printf %s "$text" | base64 -w 0)" >>"$MURRO_WTYPE_LOG"
