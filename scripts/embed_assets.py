#!/usr/bin/env python3
"""Writes a C++ source holding the splash page bytes, the 32x32 window icon as raw RGBA and
the window icon's PNG images at every size given.

Usage: embed_assets.py INDEX_HTML OUTPUT_CPP ICON_PNG...   (one of them 32x32)
"""
import struct
import sys
import zlib

# The drawing's ground colour at the top, under the rounded corners.
GROUND = (0x2C, 0x14, 0x52)


def decode_png_rgba(data):
    """Decodes an 8-bit, non-interlaced RGB or RGBA PNG into RGBA bytes."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError("unsupported PNG layout")
    channels = 4 if colour == 6 else 3
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    pixels = b"".join(rows)
    if channels == 3:
        pixels = b"".join(pixels[i:i + 3] + b"\xff" for i in range(0, len(pixels), 3))
    return width, height, pixels


def c_array(name, data, static=False):
    body = ",".join(str(b) for b in data)
    linkage = "static" if static else "extern"
    return f"{linkage} const unsigned char {name}[{len(data)}] = {{{body}}};\n"


def flatten(rgba, ground):
    """Fills transparent corners with the icon's ground colour: the raw icon is fully opaque."""
    out = bytearray()
    for i in range(0, len(rgba), 4):
        alpha = rgba[i + 3] / 255.0
        out += bytes(round(c * alpha + g * (1 - alpha)) for c, g in zip(rgba[i:i + 3], ground))
        out.append(255)
    return bytes(out)


def main():
    html_path, out_path = sys.argv[1:3]
    icons = {}
    for path in sys.argv[3:]:
        data = open(path, "rb").read()
        width, height = struct.unpack(">II", data[16:24])
        if width != height:
            raise SystemExit("%s: icons are square" % path)
        icons[width] = data
    if 32 not in icons:
        raise SystemExit("a 32x32 window icon is needed")
    html = open(html_path, "rb").read()
    raw = flatten(decode_png_rgba(icons[32])[2], GROUND)
    with open(out_path, "w") as out:
        out.write("// Generated from assets/index.html and the rendered icons; do not edit.\n")
        out.write("#include <cstddef>\n")
        out.write('#include "shell/embedded_assets.h"\n')
        out.write(c_array("ZELKOR_INDEX_HTML", html))
        out.write(f"extern const std::size_t ZELKOR_INDEX_HTML_SIZE = {len(html)};\n")
        out.write(c_array("ZELKOR_ICON_RGBA", raw))
        sizes = sorted(icons)
        for size in sizes:
            out.write(c_array(f"ZELKOR_ICON_PNG_{size}", icons[size], static=True))
        rows = ",".join(f"{{{s},ZELKOR_ICON_PNG_{s},sizeof ZELKOR_ICON_PNG_{s}}}" for s in sizes)
        out.write(f"extern const EmbeddedIcon ZELKOR_ICON_PNGS[] = {{{rows}}};\n")
        out.write(f"extern const std::size_t ZELKOR_ICON_PNG_COUNT = {len(sizes)};\n")


if __name__ == "__main__":
    main()
