#!/usr/bin/env python3
"""Writes every file under DIR into a C++ source as byte arrays with a lookup table
(see src/shell/assets.hpp). Usage: embed_assets.py DIR OUT.cpp"""
import mimetypes
import os
import sys

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".woff2": "font/woff2",
    ".woff": "font/woff",
    ".txt": "text/plain; charset=utf-8",
    ".webmanifest": "application/manifest+json",
}


def main():
    root, out = sys.argv[1], sys.argv[2]
    files = []
    for base, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            files.append((rel, path))
    lines = ['#include "shell/assets.hpp"', "", "namespace trelk {", "namespace {"]
    for i, (rel, path) in enumerate(files):
        with open(path, "rb") as f:
            data = f.read()
        body = ",".join(str(b) for b in data) or "0"
        lines.append(f"const unsigned char k{i}[] = {{{body}}};")
    lines.append("const Asset kAssets[] = {")
    for i, (rel, path) in enumerate(files):
        ext = os.path.splitext(rel)[1].lower()
        mime = TYPES.get(ext) or mimetypes.guess_type(rel)[0] or "application/octet-stream"
        size = os.path.getsize(path)
        lines.append(f'    {{"{rel}", "{mime}", k{i}, {size}}},')
    lines.append("};")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("std::span<const Asset> embedded_assets() { return kAssets; }")
    lines.append("")
    lines.append("}  // namespace trelk")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
