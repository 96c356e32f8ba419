#!/usr/bin/python3
"""Draws the client's images into this folder: the product mark (a ring open to the right
with a dot in it), its badged variants, the full-colour icon and the four status discs.
Run it again after changing a shape; the PNG files are committed."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # samples per axis for the antialiased edges


def png(path, w, h, rgba):
    raw = b"".join(b"\x00" + bytes(rgba[y * w * 4:(y + 1) * w * 4]) for y in range(h))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def coverage(w, h, inside):
    """Fraction of each pixel inside the shape, sampled SS x SS times."""
    cov = [0.0] * (w * h)
    step = 1.0 / SS
    for y in range(h):
        for x in range(w):
            n = 0
            for sy in range(SS):
                for sx in range(SS):
                    if inside(x + (sx + 0.5) * step, y + (sy + 0.5) * step):
                        n += 1
            cov[y * w + x] = n / (SS * SS)
    return cov


def mark(px, py, size):
    # A ring open to the right (a "C") and a dot at its centre.
    cx = cy = size / 2
    dx, dy = px - cx, py - cy
    r = math.hypot(dx, dy)
    outer, inner = size * 0.40, size * 0.28
    if r <= size * 0.10:
        return True
    if inner <= r <= outer:
        ang = math.degrees(math.atan2(dy, dx))
        return abs(ang) > 40
    return False


def badge(px, py, size):
    cx = cy = size * 0.78
    return math.hypot(px - cx, py - cy) <= size * 0.20


def compose(w, h, layers, background=None):
    """layers: list of (coverage, (r, g, b)) painted in order over the background."""
    out = bytearray(w * h * 4)
    for i in range(w * h):
        if background:
            r, g, b, a = background[0], background[1], background[2], 1.0
        else:
            r = g = b = 0
            a = 0.0
        for cov, col in layers:
            c = cov[i]
            if c <= 0:
                continue
            na = c + a * (1 - c)
            r = (col[0] * c + r * a * (1 - c)) / na
            g = (col[1] * c + g * a * (1 - c)) / na
            b = (col[2] * c + b * a * (1 - c)) / na
            a = na
        out[i * 4:i * 4 + 4] = bytes([round(r), round(g), round(b), round(a * 255)])
    return out


def main():
    size = 512
    white = (255, 255, 255)
    m = coverage(size, size, lambda x, y: mark(x, y, size))
    bd = coverage(size, size, lambda x, y: badge(x, y, size))
    # The mark stays clear of the badge: cut a margin around it.
    gap = coverage(size, size, lambda x, y: math.hypot(x - size * 0.78, y - size * 0.78) <= size * 0.24)
    cut = [mv * (1 - gv) for mv, gv in zip(m, gap)]
    png(os.path.join(HERE, "icon_mono.png"), size, size, compose(size, size, [(m, white)]))
    png(os.path.join(HERE, "icon.png"), size, size, compose(size, size, [(m, white)], background=(0x17, 0x1B, 0x27)))
    png(os.path.join(HERE, "icon_warning_mono.png"), size, size,
        compose(size, size, [(cut, white), (bd, (0xDE, 0x7C, 0x44))]))
    png(os.path.join(HERE, "icon_error_mono.png"), size, size,
        compose(size, size, [(cut, white), (bd, (0xB8, 0x3E, 0x5E))]))
    d = 64
    disc = coverage(d, d, lambda x, y: math.hypot(x - d / 2, y - d / 2) <= 33 / 2)
    for name, col in (("red", (0xFF, 0, 0)), ("orange", (0xFF, 0xA5, 0)), ("yellow", (0xFF, 0xFF, 0)),
                      ("green", (0, 0xFF, 0))):
        png(os.path.join(HERE, name + ".png"), d, d, compose(d, d, [(disc, col)]))


if __name__ == "__main__":
    main()
