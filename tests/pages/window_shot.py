#!/usr/bin/python3
# window_shot.py WINDOW-ID OUT.png: writes a PNG of one X window once it has settled
# (two captures half a second apart are the same; at most 30 s), so that a page still
# painting its last change is not caught half drawn.
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

display = GdkX11.X11Display.get_default() or Gdk.Display.get_default()
window = GdkX11.X11Window.foreign_new_for_display(display, int(sys.argv[1], 0))


def capture():
    width, height = window.get_width(), window.get_height()
    return Gdk.pixbuf_get_from_window(window, 0, 0, width, height)


last = None
deadline = time.monotonic() + 30
while True:
    pixbuf = capture()
    if pixbuf is None:
        sys.exit(f"window_shot: cannot read window {sys.argv[1]}")
    pixels = pixbuf.get_pixels()
    if pixels == last or time.monotonic() > deadline:
        break
    last = pixels
    time.sleep(0.5)
pixbuf.savev(sys.argv[2], "png", [], [])
