#!/usr/bin/env python3
"""Draws the application icon and writes the packaging icon set next to this script.

Glowing orbs joined by light strokes on a dark violet ground. Standard library only:
  32x32.png (fully opaque; the launcher embeds it as its window icon), 128x128.png,
  128x128@2x.png (256x256), icon.icns and icon.ico.

Usage: make_icons.py [OUTPUT_DIR]
"""
import math
import os
import struct
import sys
import zlib

# Orbs: centre, core radius, glow radius, colour; positions on a unit square, y downwards.
ORBS = [
    ((0.30, 0.66), 0.085, 0.24, (0x34, 0xE8, 0x79)),
    ((0.52, 0.30), 0.075, 0.22, (0x06, 0xB6, 0xD4)),
    ((0.74, 0.60), 0.070, 0.21, (0xC8, 0x8C, 0xFF)),
]
STROKES = [(0, 1), (1, 2), (2, 0)]
STROKE_COLOUR = (0xE6, 0xDC, 0xFF)
GROUND_TOP = (0x2C, 0x14, 0x52)
GROUND_BOTTOM = (0x10, 0x06, 0x22)


def clamp(x, lo=0.0, hi=1.0):
    return lo if x < lo else hi if x > hi else x


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def rounded_square_coverage(x, y, radius, pixel):
    """Coverage of a unit square with rounded corners, anti-aliased over one pixel."""
    qx = max(abs(x - 0.5) - (0.5 - radius), 0.0)
    qy = max(abs(y - 0.5) - (0.5 - radius), 0.0)
    distance = math.hypot(qx, qy) - radius
    return clamp(0.5 - distance / pixel)


def render(size, opaque):
    """RGBA bytes of the icon at size x size; `opaque` fills the corners instead of rounding them."""
    pixel = 1.0 / size
    stroke_half = max(0.018, 0.6 * pixel)
    out = bytearray()
    for row in range(size):
        y = (row + 0.5) * pixel
        for col in range(size):
            x = (col + 0.5) * pixel
            # Ground: vertical violet gradient with a soft light in the middle.
            colour = mix(GROUND_TOP, GROUND_BOTTOM, y)
            centre_light = math.exp(-((x - 0.52) ** 2 + (y - 0.5) ** 2) / 0.08)
            colour = mix(colour, (0x5A, 0x2E, 0x9A), 0.35 * centre_light)
            # Light strokes between the orbs.
            for a, b in STROKES:
                (ax, ay), (bx, by) = ORBS[a][0], ORBS[b][0]
                d = segment_distance(x, y, ax, ay, bx, by)
                coverage = clamp(0.5 - (d - stroke_half) / pixel)
                halo = math.exp(-(d / (stroke_half * 4)) ** 2)
                colour = mix(colour, STROKE_COLOUR, 0.75 * coverage + 0.2 * halo * (1 - coverage))
            # Orbs: additive glow, then a bright core with a white centre.
            for (cx, cy), core, glow, tint in ORBS:
                d = math.hypot(x - cx, y - cy)
                g = math.exp(-(d / glow) ** 2 * 3.0)
                colour = tuple(min(255.0, c + t * g * 0.85) for c, t in zip(colour, tint))
                coverage = clamp(0.5 - (d - core) / pixel)
                centre = mix(tint, (255, 255, 255), clamp(1.0 - d / core) ** 1.5)
                colour = mix(colour, centre, coverage)
            alpha = 1.0 if opaque else rounded_square_coverage(x, y, 0.2, pixel)
            out += bytes(int(round(clamp(c / 255.0) * 255)) for c in colour)
            out.append(int(round(alpha * 255)))
    return bytes(out)


def png(size, rgba):
    """An 8-bit RGBA, non-interlaced PNG."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    stride = size * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def icns(pngs):
    """An icns container of PNG entries: {type code: png bytes}."""
    body = b"".join(code + struct.pack(">I", len(data) + 8) + data for code, data in pngs)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(pngs):
    """An ico container of PNG entries: [(size, png bytes)]."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + 16 * len(pngs)
    entries, images = b"", b""
    for size, data in pngs:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        images += data
    return header + entries + images


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    images = {size: png(size, render(size, opaque=(size <= 32))) for size in (16, 32, 48, 64, 128, 256)}
    files = {
        "32x32.png": images[32],
        "128x128.png": images[128],
        "128x128@2x.png": images[256],
        "icon.icns": icns([(b"icp4", images[16]), (b"icp5", images[32]), (b"icp6", images[64]),
                           (b"ic07", images[128]), (b"ic08", images[256]), (b"ic13", images[256])]),
        "icon.ico": ico([(16, images[16]), (32, images[32]), (48, images[48]), (256, images[256])]),
    }
    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
