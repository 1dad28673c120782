#!/usr/bin/env python3
"""Writes a C++ source holding the splash page bytes and the 32x32 window icon as raw RGBA.

Usage: embed_assets.py INDEX_HTML ICON_32_PNG OUTPUT_CPP
"""
import struct
import sys
import zlib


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


def c_array(name, data):
    body = ",".join(str(b) for b in data)
    return f"extern const unsigned char {name}[{len(data)}] = {{{body}}};\n"


def main():
    html_path, icon_path, out_path = sys.argv[1:4]
    html = open(html_path, "rb").read()
    width, height, rgba = decode_png_rgba(open(icon_path, "rb").read())
    if (width, height) != (32, 32):
        raise SystemExit("the window icon must be 32x32")
    with open(out_path, "w") as out:
        out.write("// Generated from assets/index.html and icons/32x32.png; do not edit.\n")
        out.write("#include <cstddef>\n")
        out.write(c_array("ZELKOR_INDEX_HTML", html))
        out.write(f"extern const std::size_t ZELKOR_INDEX_HTML_SIZE = {len(html)};\n")
        out.write(c_array("ZELKOR_ICON_RGBA", rgba))


if __name__ == "__main__":
    main()
