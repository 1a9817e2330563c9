#!/usr/bin/env python3
"""Draws murro's icon: five rounded green bars of a symmetric sound wave, tallest in
the middle, on a dark navy rounded square. Writes icons/32x32.rgba (the compiled-in
window and tray icon, straight RGBA), the PNG sizes, icon.ico and icon.icns.
Standard library only; run from anywhere: python3 icons/make_icons.py"""
import os
import struct
import zlib

NAVY = (16, 24, 48)
GREEN = (52, 211, 120)
HEIGHTS = (0.34, 0.58, 0.80, 0.58, 0.34)  # of the square's side


def coverage_round_rect(px, py, x0, y0, x1, y1, r):
    """Fraction of the pixel (px, py) inside a rounded rectangle, 4x4 supersampled."""
    inside = 0
    for sy in range(4):
        for sx in range(4):
            x = px + (sx + 0.5) / 4
            y = py + (sy + 0.5) / 4
            if x < x0 or x > x1 or y < y0 or y > y1:
                continue
            cx = min(max(x, x0 + r), x1 - r)
            cy = min(max(y, y0 + r), y1 - r)
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                inside += 1
    return inside / 16


def draw(n):
    pixels = bytearray(n * n * 4)
    bar_w = n * 0.1
    gap = n * 0.06
    total = 5 * bar_w + 4 * gap
    left = (n - total) / 2
    bars = []
    for i, h in enumerate(HEIGHTS):
        x0 = left + i * (bar_w + gap)
        bh = h * n
        y0 = (n - bh) / 2
        bars.append((x0, y0, x0 + bar_w, y0 + bh))
    for py in range(n):
        for px in range(n):
            bg = coverage_round_rect(px, py, 0, 0, n, n, n * 0.2)
            fg = 0.0
            for (x0, y0, x1, y1) in bars:
                fg = max(fg, coverage_round_rect(px, py, x0, y0, x1, y1, bar_w / 2))
            r = NAVY[0] * (1 - fg) + GREEN[0] * fg
            g = NAVY[1] * (1 - fg) + GREEN[1] * fg
            b = NAVY[2] * (1 - fg) + GREEN[2] * fg
            o = (py * n + px) * 4
            pixels[o:o + 4] = bytes((round(r), round(g), round(b), round(255 * bg)))
    return bytes(pixels)


def png(n, rgba):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + rgba[y * n * 4:(y + 1) * n * 4] for y in range(n))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = os.path.dirname(os.path.abspath(__file__))
    images = {n: draw(n) for n in (32, 128, 256)}
    with open(os.path.join(out, "32x32.rgba"), "wb") as f:
        f.write(images[32])
    pngs = {n: png(n, images[n]) for n in images}
    for name, n in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(pngs[n])
    # ICO with PNG entries.
    entries = [(32, pngs[32]), (128, pngs[128]), (256, pngs[256])]
    header = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    dirs, blobs = b"", b""
    for n, data in entries:
        dirs += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    with open(os.path.join(out, "icon.ico"), "wb") as f:
        f.write(header + dirs + blobs)
    # ICNS with PNG elements (ic07: 128, ic08: 256).
    body = b""
    for kind, n in ((b"ic07", 128), (b"ic08", 256)):
        body += kind + struct.pack(">I", 8 + len(pngs[n])) + pngs[n]
    with open(os.path.join(out, "icon.icns"), "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


if __name__ == "__main__":
    main()
