#!/usr/bin/env python3
"""Writes the camera screen's button pictures into resources/.

Each picture is drawn from a few shapes (discs, rings, rounded boxes, bars,
triangles) given in points on a square canvas, four samples a side per
pixel for smooth edges, white or red on a clear background so the buttons
sit on the live picture:

    python3 tools/make_buttons.py [output folder, default resources/]

Only the standard library is used (zlib writes the PNG data).
"""

import math
import os
import struct
import sys
import zlib

SAMPLES = 4
WHITE = (255, 255, 255)
RED = (230, 40, 40)


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r, width, gap=None):
    """A ring; with gap=(from, to) in degrees (0 = right, clockwise) left open."""
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if not (r - width / 2 <= d <= r + width / 2):
            return False
        if gap is None:
            return True
        a = math.degrees(math.atan2(y - cy, x - cx)) % 360
        return not (gap[0] <= a <= gap[1])
    return inside


def box(x0, y0, x1, y1, radius=0.0):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        qx = max(x0 + radius - x, 0, x - (x1 - radius))
        qy = max(y0 + radius - y, 0, y - (y1 - radius))
        return qx * qx + qy * qy <= radius * radius
    return inside


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    def inside(x, y):
        s1, s2, s3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)
    return inside


def cut(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


def render(size, layers):
    """layers: (colour, shape) from bottom to top; returns RGBA rows."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    colour = None
                    for c, shape in layers:
                        if shape(x, y):
                            colour = c
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1
            n = SAMPLES * SAMPLES
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def write_png(path, size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rows)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def pictures():
    s = 72
    c = s / 2
    yield "ShutterButton", s, [(WHITE, ring(c, c, 32, 4)), (WHITE, disc(c, c, 26))]
    yield "VideoRecord", s, [(WHITE, ring(c, c, 32, 4)), (RED, disc(c, c, 26))]
    yield "VideoStop", s, [(WHITE, ring(c, c, 32, 4)), (RED, box(c - 15, c - 15, c + 15, c + 15, 4))]
    m = 48
    # A still camera: body, viewfinder bump, lens.
    yield "cameraTypePhoto", m, [
        (WHITE, cut(box(6, 14, 42, 38, 4), ring(24, 26, 7, 3))),
        (WHITE, box(17, 10, 31, 15, 2)),
    ]
    # A movie camera: body and the lens cone beside it.
    yield "cameraTypeVideo", m, [
        (WHITE, box(4, 15, 32, 35, 4)),
        (WHITE, triangle((32, 25), (44, 16), (44, 34))),
    ]
    k = 44
    h = k / 2
    # Flip: a ring open at two places, with an arrow head at each opening.
    yield "flipCamera", k, [
        (WHITE, ring(h, h, 14, 3.5, gap=(340, 360))),
        (WHITE, triangle((h + 14, h - 6), (h + 8, h + 3), (h + 20, h + 3))),
    ]
    # Help: a ring with a hook and a dot inside.
    yield "helpButton", k, [
        (WHITE, ring(h, h, 17, 3)),
        (WHITE, ring(h, h - 4, 6, 3, gap=(100, 200))),
        (WHITE, box(h - 1.5, h + 1, h + 1.5, h + 6)),
        (WHITE, disc(h, h + 10, 2)),
    ]
    # Settings: three slider bars with their knobs.
    yield "settingsButton", k, [
        (WHITE, box(8, 11, 36, 13.5, 1)), (WHITE, disc(15, 12.25, 4)),
        (WHITE, box(8, 21, 36, 23.5, 1)), (WHITE, disc(28, 22.25, 4)),
        (WHITE, box(8, 31, 36, 33.5, 1)), (WHITE, disc(20, 32.25, 4)),
    ]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources")
    for name, size, layers in pictures():
        write_png(os.path.join(out, name + ".png"), size, render(size, layers))


if __name__ == "__main__":
    main()
