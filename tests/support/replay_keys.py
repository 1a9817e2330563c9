#!/usr/bin/env python3
"""What a text field would hold after murro's typing, replayed from two records:

  replay_keys.py KEYS WTYPE_LOG

KEYS is the virtual keyboard's stream as the uinput shim wrote it (24-byte input_event
records); WTYPE_LOG has one line per wtype run, "<size of KEYS at that moment>\t<the
typed text, base64>", written by the wtype stand-in. Key events before that offset
happened before the text was typed. The field starts empty with the cursor at its end;
Backspace, arrows with and without Shift, Enter and typing over a selection behave as
in a text field. Prints the field's text."""
import base64
import struct
import sys

KEY_BACKSPACE, KEY_ENTER, KEY_LEFTSHIFT, KEY_LEFT, KEY_RIGHT = 14, 28, 42, 105, 106
EV_KEY = 1


class Field:
    def __init__(self):
        self.text, self.cursor, self.anchor, self.shift = [], 0, None, False

    def insert(self, chars):
        if self.anchor is not None and self.anchor != self.cursor:
            lo, hi = sorted((self.anchor, self.cursor))
            del self.text[lo:hi]
            self.cursor = lo
        self.anchor = None
        self.text[self.cursor:self.cursor] = chars
        self.cursor += len(chars)

    def key(self, code, value):
        if code == KEY_LEFTSHIFT:
            self.shift = value != 0
            return
        if value != 1:
            return
        if code == KEY_BACKSPACE:
            if self.anchor is not None and self.anchor != self.cursor:
                self.insert([])
            elif self.cursor > 0:
                del self.text[self.cursor - 1]
                self.cursor -= 1
            self.anchor = None
        elif code in (KEY_LEFT, KEY_RIGHT):
            step = -1 if code == KEY_LEFT else 1
            if self.shift:
                if self.anchor is None:
                    self.anchor = self.cursor
            elif self.anchor is not None and self.anchor != self.cursor:
                ends = sorted((self.anchor, self.cursor))
                self.cursor, self.anchor = ends[0 if step < 0 else 1], None
                return
            else:
                self.anchor = None
            self.cursor = min(max(self.cursor + step, 0), len(self.text))
        elif code == KEY_ENTER:
            self.insert(["\n"])


def main():
    keys = open(sys.argv[1], "rb").read()
    runs = []
    for line in open(sys.argv[2], encoding="utf-8"):
        offset, text = line.rstrip("\n").split("\t")
        runs.append((int(offset), base64.b64decode(text).decode("utf-8")))
    field, at = Field(), 0

    def keys_until(end):
        nonlocal at
        while at + 24 <= end:
            kind, code, value = struct.unpack_from("<HHi", keys, at + 16)
            if kind == EV_KEY:
                field.key(code, value)
            at += 24

    for offset, text in runs:
        keys_until(offset)
        field.insert(list(text))
    keys_until(len(keys))
    sys.stdout.write("".join(field.text))


main()
