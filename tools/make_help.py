#!/usr/bin/env python3
"""Writes the help overlay pictures into resources/.

The overlay is laid over the live camera screen, so it is a dark veil with
see-through holes left over the controls it explains, a ring around each of
them and a short caption beside it:

    help.png     750 x 1334 pixels, for the 375 x 667 point screen
    help_35.png  640 x 960 pixels, for screens at most 480 points tall

Both are drawn at two pixels per point from the same layout, given in
fractions of the screen, so the two stay alike:

    python3 tools/make_help.py [output folder, default resources/]

Only the standard library is used (zlib writes the PNG data); captions use the
small block font below.
"""

import os
import struct
import sys
import zlib

# 5 x 7 block letters, one string of five "#" or "." per row.
FONT = {
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "C": [".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "F": ["#####", "#....", "#....", "####.", "#....", "#....", "#...."],
    "G": [".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".###."],
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "I": [".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "K": ["#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "P": ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "S": [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "V": ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "W": ["#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"],
    "Z": ["#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"],
    " ": [".....", ".....", ".....", ".....", ".....", ".....", "....."],
    "+": [".....", "..#..", "..#..", "#####", "..#..", "..#..", "....."],
}

VEIL = (10, 14, 24, 190)
RING = (255, 214, 92, 255)
TEXT = (255, 255, 255, 255)

# Controls of the camera screen, as (centre x, centre y, radius) in fractions
# of the screen's width and height (the radius in fractions of the width),
# each with its caption and where the caption sits relative to the ring.
SPOTS = [
    ((0.10, 0.06, 0.07), "HELP", "below"),
    ((0.90, 0.06, 0.07), "FLIP", "below"),
    ((0.50, 0.91, 0.11), "SHUTTER", "above"),
    ((0.15, 0.91, 0.08), "MODE", "above-right"),
    ((0.85, 0.91, 0.08), "SETTINGS", "above-left"),
]
# On the desktop the cells are resized with Ctrl and the mouse wheel (the
# window turns it into a pinch).
CENTRE_LINES = ["TAP TO CHANGE COLOURS", "CTRL+WHEEL TO RESIZE CELLS", "TAP HERE TO CLOSE"]


def blank(width, height):
    return [[list(VEIL) for _ in range(width)] for _ in range(height)]


def put(pixels, x, y, colour):
    if 0 <= y < len(pixels) and 0 <= x < len(pixels[0]):
        pixels[y][x] = list(colour)


def spot(pixels, cx, cy, radius, ring_width):
    """Clears a hole and draws a ring round it."""
    outer = radius + ring_width
    for y in range(int(cy - outer) - 1, int(cy + outer) + 2):
        for x in range(int(cx - outer) - 1, int(cx + outer) + 2):
            d = ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5
            if d <= radius:
                put(pixels, x, y, (0, 0, 0, 0))
            elif d <= outer:
                put(pixels, x, y, RING)


def text_width(text, cell):
    return len(text) * 6 * cell - cell


def text(pixels, left, top, string, cell):
    for index, letter in enumerate(string):
        rows = FONT[letter]
        for row, bits in enumerate(rows):
            for column, bit in enumerate(bits):
                if bit != "#":
                    continue
                x0 = left + (index * 6 + column) * cell
                y0 = top + row * cell
                for y in range(y0, y0 + cell):
                    for x in range(x0, x0 + cell):
                        put(pixels, x, y, TEXT)


def draw(width, height):
    pixels = blank(width, height)
    cell = max(2, width // 200)
    line_height = 10 * cell
    for (fx, fy, fr), caption, where in SPOTS:
        cx, cy, radius = fx * width, fy * height, fr * width
        spot(pixels, cx, cy, radius, max(3, width // 150))
        w = text_width(caption, cell)
        if where == "below":
            left, top = cx - w / 2, cy + radius + 3 * cell
        elif where == "above":
            left, top = cx - w / 2, cy - radius - 3 * cell - 7 * cell
        elif where == "above-right":
            left, top = cx - radius, cy - radius - 8 * cell - line_height
        else:
            left, top = cx + radius - w, cy - radius - 8 * cell - line_height
        left = min(max(int(left), 2 * cell), width - w - 2 * cell)
        text(pixels, left, int(top), caption, cell)
    big = cell + 1
    top = height // 2 - len(CENTRE_LINES) * 12 * big // 2
    for line in CENTRE_LINES:
        text(pixels, (width - text_width(line, big)) // 2, top, line, big)
        top += 12 * big
    return pixels


def png(width, height, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + bytes(value for pixel in row for value in pixel) for row in pixels)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources")
    for name, (width, height) in (("help", (750, 1334)), ("help_35", (640, 960))):
        path = os.path.join(folder, name + ".png")
        with open(path, "wb") as out:
            out.write(png(width, height, draw(width, height)))
        print("wrote", path)


if __name__ == "__main__":
    main()
