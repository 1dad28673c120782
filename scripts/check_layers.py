#!/usr/bin/env python3
"""Fails when a source folder includes a header from a folder above it.

Layers, bottom up: posix, page, core, supervision, provisioning, shell. A file may include
its own layer and those below it; headers without a folder (generated ones) are not checked.
A folder inside a layer (posix/linux) belongs to that layer.
"""
import os
import re
import sys

LAYERS = ["posix", "page", "core", "supervision", "provisioning", "shell"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def violations(src_dir):
    found = []
    for layer in LAYERS:
        folder = os.path.join(src_dir, layer)
        if not os.path.isdir(folder):
            continue
        for dirpath, dirnames, filenames in os.walk(folder):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for target in INCLUDE.findall(text):
                    if target in LAYERS and LAYERS.index(target) > LAYERS.index(layer):
                        found.append("%s includes %s/ (a layer above %s/)" % (path, target, layer))
    unknown = [d for d in os.listdir(src_dir)
               if os.path.isdir(os.path.join(src_dir, d)) and d not in LAYERS]
    found += ["%s/%s is in no layer" % (src_dir, d) for d in sorted(unknown)]
    return found


if __name__ == "__main__":
    problems = violations(sys.argv[1] if len(sys.argv) > 1 else "src")
    for p in problems:
        print("layering: " + p, file=sys.stderr)
    sys.exit(1 if problems else 0)
