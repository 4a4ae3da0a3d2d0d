#!/usr/bin/env python3
"""Writes the lookup images of the colour filters into resources/.

A lookup image is 512 x 512 RGBA in 8 x 8 tiles of 64 x 64 pixels. Tile n
(0-63) stands for blue n / 63 and lies in tile row n // 8 and tile column
n % 8, counted from the top left; inside a tile x stands for red and y for
green (0-63 each). Each pixel holds the colour its input colour turns into.

Every grading below is a small function of an input colour (r, g, b in 0-1),
so the images can be made again, or tuned, from this file alone:

    python3 tools/make_lookups.py [output folder, default resources/]

Only the standard library is used (zlib writes the PNG data).
"""

import math
import os
import struct
import sys
import zlib

SIZE = 512
LEVELS = 64


def clamp(value):
    return 0.0 if value < 0.0 else 1.0 if value > 1.0 else value


def luminance(r, g, b):
    return 0.2125 * r + 0.7154 * g + 0.0721 * b


def saturate(rgb, amount):
    """Moves the colour away from (amount > 1) or towards (< 1) its grey."""
    y = luminance(*rgb)
    return tuple(y + (c - y) * amount for c in rgb)


def s_curve(x, strength):
    """A contrast curve through (0, 0), (0.5, 0.5) and (1, 1)."""
    return x + strength * x * (1.0 - x) * (2.0 * x - 1.0)


def split_tone(rgb, shadow, highlight):
    """Tints the shadows towards `shadow` and the highlights towards
    `highlight` (offsets per channel), weighted by the colour's luminance."""
    y = luminance(*rgb)
    return tuple(c + s * (1.0 - y) + h * y for c, s, h in zip(rgb, shadow, highlight))


def identity(r, g, b):
    return r, g, b


def corvalia(r, g, b):
    """Warm, faded film: lifted shadows, golden highlights, softened colour."""
    rgb = saturate((r, g, b), 0.82)
    rgb = tuple(0.07 + 0.88 * s_curve(c, 0.35) for c in rgb)
    return split_tone(rgb, (0.01, 0.015, 0.03), (0.08, 0.03, -0.09))


def lunetta(r, g, b):
    """Cool night: blue-green shadows, silvery highlights, quieter colour."""
    rgb = saturate((r, g, b), 0.6)
    rgb = tuple(0.03 + 0.94 * s_curve(c, 0.5) for c in rgb)
    return split_tone(rgb, (-0.06, 0.04, 0.12), (-0.03, 0.01, 0.04))


def soft_elegance_1(r, g, b):
    """Soft pastel: gentle contrast, brighter middle tones, a rosy tint."""
    rgb = tuple(c ** 0.88 for c in (r, g, b))
    rgb = saturate(rgb, 0.88)
    rgb = tuple(0.06 + 0.9 * c for c in rgb)
    return split_tone(rgb, (0.02, 0.0, 0.025), (0.02, 0.005, 0.0))


def soft_elegance_2(r, g, b):
    """Finishing touch: a little more colour and depth, warm skin tones."""
    rgb = saturate((r, g, b), 1.12)
    rgb = tuple(s_curve(c, 0.25) for c in rgb)
    return split_tone(rgb, (0.0, 0.0, 0.015), (0.02, 0.008, -0.01))


# The camera's palette mode: every colour becomes one of a few olive tones,
# from near-black moss to pale cream, with a brown and an ochre for warm
# subjects and a grey-green for cool ones.
OLIVETONE_PALETTE = [
    (24, 28, 16), (52, 60, 30), (85, 96, 45), (122, 130, 62), (160, 164, 92),
    (196, 192, 128), (228, 222, 172), (246, 242, 212),
    (104, 74, 44), (156, 116, 62), (72, 90, 78),
]


def to_lab(r, g, b):
    """CIE L*a*b* (D65) of an sRGB colour, for choosing palette entries by
    how alike colours look rather than by their raw numbers."""
    def linear(c):
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    lr, lg, lb = linear(r), linear(g), linear(b)
    x = (0.4124 * lr + 0.3576 * lg + 0.1805 * lb) / 0.95047
    y = 0.2126 * lr + 0.7152 * lg + 0.0722 * lb
    z = (0.0193 * lr + 0.1192 * lg + 0.9505 * lb) / 1.08883

    def f(t):
        return t ** (1.0 / 3.0) if t > 0.008856 else 7.787 * t + 16.0 / 116.0

    fx, fy, fz = f(x), f(y), f(z)
    return 116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)


OLIVETONE_LAB = [to_lab(*(c / 255.0 for c in colour)) for colour in OLIVETONE_PALETTE]


def olivetone(r, g, b):
    """The nearest palette tone; lightness counts more than hue, so shapes
    stay readable however colourful the scene is."""
    l, a, bb = to_lab(r, g, b)
    best = min(range(len(OLIVETONE_PALETTE)),
               key=lambda i: 2.0 * (l - OLIVETONE_LAB[i][0]) ** 2
               + 0.5 * ((a - OLIVETONE_LAB[i][1]) ** 2 + (bb - OLIVETONE_LAB[i][2]) ** 2))
    return tuple(c / 255.0 for c in OLIVETONE_PALETTE[best])


LOOKUPS = {
    "lookup.png": identity,
    "lookup_corvalia.png": corvalia,
    "lookup_lunetta.png": lunetta,
    "lookup_soft_elegance_1.png": soft_elegance_1,
    "lookup_soft_elegance_2.png": soft_elegance_2,
    "lookup_olivetone.png": olivetone,
}


def byte(value):
    return int(math.floor(clamp(value) * 255.0 + 0.5))


def lookup_rows(grading):
    """The image's rows, top first, as RGBA bytes."""
    rows = []
    for y in range(SIZE):
        tile_row, green = divmod(y, LEVELS)
        row = bytearray()
        for x in range(SIZE):
            tile_column, red = divmod(x, LEVELS)
            blue = tile_row * 8 + tile_column
            r, g, b = grading(red / 63.0, green / 63.0, blue / 63.0)
            row += bytes((byte(r), byte(g), byte(b), 255))
        rows.append(bytes(row))
    return rows


def filtered(row, previous):
    """The row under the PNG filter (none, sub or up) that leaves the
    smallest residues: smooth gradings then compress to a fraction."""
    sub = bytes((row[i] - (row[i - 4] if i >= 4 else 0)) & 0xFF for i in range(len(row)))
    up = bytes((row[i] - previous[i]) & 0xFF for i in range(len(row)))

    def cost(data):
        return sum(v if v < 128 else 256 - v for v in data)

    return min((b"\x00" + row, b"\x01" + sub, b"\x02" + up), key=lambda line: cost(line[1:]))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    previous = bytes(len(rows[0]))
    lines = []
    for row in rows:
        lines.append(filtered(row, previous))
        previous = row
    raw = b"".join(lines)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "resources")
    for name, grading in LOOKUPS.items():
        path = os.path.join(folder, name)
        with open(path, "wb") as out:
            out.write(png(SIZE, SIZE, lookup_rows(grading)))
        print(path)


if __name__ == "__main__":
    main()
