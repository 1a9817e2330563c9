#!/usr/bin/python3
"""click_green_button.py WINDOW: clicks the middle of the largest filled area in the
page's action green (#4ade80) inside an X window, as a person clicking the visible
button would. Exits 1 when no such area is seen."""
import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

win = sys.argv[1]
geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win], capture_output=True,
                     text=True, check=True).stdout
g = dict(line.split("=", 1) for line in geo.split())
x0, y0, w, h = int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])
root = Gdk.get_default_root_window()
pb = Gdk.pixbuf_get_from_window(root, x0, y0, w, h)
data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()


def green(px):
    return abs(px[0] - 0x4A) < 24 and abs(px[1] - 0xDE) < 24 and abs(px[2] - 0x80) < 24


rows = []
for y in range(h):
    xs = [x for x in range(w) if green(data[y * stride + x * n:y * stride + x * n + 3])]
    rows.append(xs)
best = max(len(xs) for xs in rows)
if best < 20:
    sys.exit(1)
full = [y for y, xs in enumerate(rows) if len(xs) >= best * 0.8]
ys = [y for y in full if abs(y - full[len(full) // 2]) < 40]
cy = sum(ys) // len(ys)
cx = sum(rows[cy]) // len(rows[cy])
subprocess.run(["xdotool", "mousemove", str(x0 + cx), str(y0 + cy), "click", "1"], check=True)
print("clicked %d,%d" % (x0 + cx, y0 + cy))
