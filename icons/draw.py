#!/usr/bin/env python3
"""Draws the application icons: the header's bar mark in a dark rounded square.

Writes 32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.ico (16 to 256 px) and icon.icns into
this folder, and hicolor PNGs under hicolor/. Pure Python (zlib only), so it runs anywhere.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SQUARE = (0x16, 0x16, 0x16)
WHITE = (0xED, 0xED, 0xE8)
ORANGE = (0xE8, 0x48, 0x0C)
# The mark on its 26 x 26 grid: x, y, width, height, colour.
BARS = [(1, 9, 3, 8, WHITE), (7, 4, 3, 18, WHITE), (13, 1, 3, 24, ORANGE), (19, 6, 3, 14, WHITE)]


def inside_rounded(px, py, size, radius):
    cx = min(max(px, radius), size - radius)
    cy = min(max(py, radius), size - radius)
    return (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2


def render(size):
    ss = 4  # supersampling per axis
    radius = size * 0.22
    pad = size * 0.2
    scale = (size - 2 * pad) / 26.0
    off_x = pad + (26 - 22) / 2 * scale - 1 * scale  # centre the mark's 1..22 extent
    off_y = pad
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    px = x + (sx + 0.5) / ss
                    py = y + (sy + 0.5) / ss
                    if not inside_rounded(px, py, size, radius):
                        continue
                    colour = SQUARE
                    gx = (px - off_x) / scale
                    gy = (py - off_y) / scale
                    for bx, by, bw, bh, c in BARS:
                        if bx <= gx < bx + bw and by <= gy < by + bh:
                            colour = c
                            break
                    acc[0] += colour[0]
                    acc[1] += colour[1]
                    acc[2] += colour[2]
                    acc[3] += 1
            n = ss * ss
            a = acc[3] / n
            if acc[3]:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                              round(a * 255)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size):
    rows = render(size)
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return out + data


def icns(images):
    kinds = {32: b"ic11", 64: b"ic12", 128: b"ic07", 256: b"ic08"}
    body = b"".join(kinds[s] + struct.pack(">I", len(b) + 8) + b for s, b in images if s in kinds)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(name, data):
    path = os.path.join(HERE, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    sizes = [16, 24, 32, 48, 64, 128, 256]
    images = {s: png(s) for s in sizes}
    write("32x32.png", images[32])
    write("128x128.png", images[128])
    write("128x128@2x.png", images[256])
    write("icon.ico", ico([(s, images[s]) for s in (16, 24, 32, 48, 64, 256)]))
    write("icon.icns", icns([(s, images[s]) for s in (32, 64, 128, 256)]))
    for s in (16, 32, 48, 64, 128, 256):
        write(f"hicolor/{s}x{s}/apps/quorvine.png", images[s])


if __name__ == "__main__":
    main()
