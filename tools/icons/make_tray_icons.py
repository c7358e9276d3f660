#!/usr/bin/env python3
"""Draws the tray icon's three states from the program's own icon (the 180 px image of the Windows
program's .ico): the artwork reduced to the tray's sizes with a status dot in its lower right corner:
green for connected, amber for working, grey on a faded picture for not connected.

    make_tray_icons.py ICON OUTDIR

writes OUTDIR/orvantis-vnet-tray-<state>.png (64 px, for the Linux tray's icon theme folder) and
OUTDIR/orvantis-vnet-tray-<state>.ico (16, 20, 24, 32, 48 px, for the Windows program's resources).
The same input gives the same bytes, build after build.
"""
import struct
import sys
import zlib

STATES = {
    # state: (dot colour, whether the picture is faded)
    "connected": ((0x18, 0xA0, 0x58), False),
    "working": ((0xF0, 0xA0, 0x20), False),
    "disconnected": ((0x8A, 0x8A, 0x8A), True),
}
PNG_SIZE = 64
ICO_SIZES = (16, 20, 24, 32, 48)


def read_ico(path):
    """The first 32-bit image of the .ico: (size, rows of (r, g, b, a), top row first)."""
    data = open(path, "rb").read()
    _, kind, count = struct.unpack("<HHH", data[:6])
    if kind != 1 or count < 1:
        raise SystemExit(f"{path}: not an icon file")
    for n in range(count):
        w, h, _, _, _, bits, _, offset = struct.unpack("<BBBBHHII", data[6 + 16 * n:22 + 16 * n])
        w, h = w or 256, h or 256
        if bits != 32 or w != h:
            continue
        header = struct.unpack("<I", data[offset:offset + 4])[0]
        pixels = data[offset + header:offset + header + w * h * 4]
        rows = []
        for y in range(h - 1, -1, -1):  # stored bottom row first, as BGRA
            row = []
            for x in range(w):
                b, g, r, a = pixels[(y * w + x) * 4:(y * w + x) * 4 + 4]
                row.append((r, g, b, a))
            rows.append(row)
        return w, rows
    raise SystemExit(f"{path}: no square 32-bit image")


def reduce(size, rows, target):
    """Area-averaged reduction with premultiplied alpha, so that edges keep their colour."""
    scale = size / target
    out = []
    for ty in range(target):
        y0, y1 = ty * scale, (ty + 1) * scale
        row = []
        for tx in range(target):
            x0, x1 = tx * scale, (tx + 1) * scale
            acc = [0.0, 0.0, 0.0, 0.0]
            area = 0.0
            for sy in range(int(y0), min(size, int(y1) + 1)):
                wy = min(y1, sy + 1) - max(y0, sy)
                if wy <= 0:
                    continue
                for sx in range(int(x0), min(size, int(x1) + 1)):
                    wx = min(x1, sx + 1) - max(x0, sx)
                    if wx <= 0:
                        continue
                    weight = wx * wy
                    r, g, b, a = rows[sy][sx]
                    acc[0] += r * a * weight
                    acc[1] += g * a * weight
                    acc[2] += b * a * weight
                    acc[3] += a * weight
                    area += weight
            alpha = acc[3] / area
            if acc[3] > 0:
                row.append([acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], alpha])
            else:
                row.append([0.0, 0.0, 0.0, 0.0])
        out.append(row)
    return out


def draw_state(base, target, dot, faded):
    """The reduced picture with the state's dot (a white ring around a filled disc)."""
    image = [[list(p) for p in row] for row in base]
    if faded:
        for row in image:
            for p in row:
                grey = 0.3 * p[0] + 0.59 * p[1] + 0.11 * p[2]
                p[0] = p[1] = p[2] = grey * 0.6 + 255 * 0.4
                p[3] *= 0.75
    radius = target * 0.25
    ring = max(1.0, target / 16)
    cx = cy = target - radius - 0.5
    samples = 4
    for y in range(target):
        for x in range(target):
            inner = outer = 0
            for sy in range(samples):
                for sx in range(samples):
                    dx = x + (sx + 0.5) / samples - 0.5 - cx
                    dy = y + (sy + 0.5) / samples - 0.5 - cy
                    d = (dx * dx + dy * dy) ** 0.5
                    if d <= radius:
                        outer += 1
                    if d <= radius - ring:
                        inner += 1
            if not outer:
                continue
            # the white ring over the picture, then the coloured disc inside it
            p = image[y][x]
            for colour, cover in (((255, 255, 255), outer / samples**2), (dot, inner / samples**2)):
                if not cover:
                    continue
                a = p[3] / 255
                out_a = cover + a * (1 - cover)
                for i in range(3):
                    p[i] = (colour[i] * cover + p[i] * a * (1 - cover)) / out_a
                p[3] = out_a * 255
    return [[tuple(max(0, min(255, round(v))) for v in p) for p in row] for row in image]


def png(image):
    size = len(image)
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in image)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An .ico of 32-bit bitmaps (BGRA, bottom row first, with the AND mask Windows expects)."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for image in images:
        size = len(image)
        pixels = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(image) for p in row)
        mask_row = ((size + 31) // 32) * 4
        mask = bytearray(mask_row * size)
        for y, row in enumerate(reversed(image)):
            for x, p in enumerate(row):
                if p[3] == 0:
                    mask[y * mask_row + x // 8] |= 0x80 >> (x % 8)
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
        blob = header + pixels + bytes(mask)
        entries.append(struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: make_tray_icons.py ICON OUTDIR")
    size, rows = read_ico(sys.argv[1])
    outdir = sys.argv[2]
    bases = {t: reduce(size, rows, t) for t in (PNG_SIZE, *ICO_SIZES)}
    for state, (dot, faded) in STATES.items():
        with open(f"{outdir}/orvantis-vnet-tray-{state}.png", "wb") as f:
            f.write(png(draw_state(bases[PNG_SIZE], PNG_SIZE, dot, faded)))
        with open(f"{outdir}/orvantis-vnet-tray-{state}.ico", "wb") as f:
            f.write(ico([draw_state(bases[t], t, dot, faded) for t in ICO_SIZES]))


if __name__ == "__main__":
    main()
