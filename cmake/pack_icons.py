#!/usr/bin/env python3
"""Packs the rendered PNGs into the packaging icon set of other platforms.

Usage: pack_icons.py OUTPUT_DIR HICOLOR_DIR APP_ID
Writes 32x32.png, 128x128.png, 128x128@2x.png (256x256), icon.icns and icon.ico; the two
containers hold PNG entries, which every current reader accepts.
"""
import os
import shutil
import struct
import sys


def icns(entries):
    body = b"".join(code + struct.pack(">I", len(data) + 8) + data for code, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(entries):
    header = struct.pack("<HHH", 0, 1, len(entries))
    offset = len(header) + 16 * len(entries)
    table, images = b"", b""
    for size, data in entries:
        side = 0 if size >= 256 else size  # 0 means 256 in an ico directory entry
        table += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        images += data
    return header + table + images


def main():
    out_dir, hicolor, app_id = sys.argv[1:4]

    def path(size):
        return os.path.join(hicolor, "%dx%d" % (size, size), "apps", app_id + ".png")

    def read(size):
        with open(path(size), "rb") as f:
            return f.read()

    shutil.copyfile(path(32), os.path.join(out_dir, "32x32.png"))
    shutil.copyfile(path(128), os.path.join(out_dir, "128x128.png"))
    shutil.copyfile(path(256), os.path.join(out_dir, "128x128@2x.png"))
    with open(os.path.join(out_dir, "icon.icns"), "wb") as f:
        f.write(icns([(b"icp4", read(16)), (b"icp5", read(32)), (b"icp6", read(64)),
                      (b"ic07", read(128)), (b"ic08", read(256)), (b"ic09", read(512))]))
    with open(os.path.join(out_dir, "icon.ico"), "wb") as f:
        f.write(ico([(s, read(s)) for s in (16, 32, 48, 256)]))


if __name__ == "__main__":
    main()
