// Draws the page icons (a white ring on a green rounded square) as PNG files in public/.
// Run once after changing the artwork: node scripts/make-icons.mjs
import { writeFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})
function crc32(bytes) {
  let c = 0xffffffff
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const out = Buffer.alloc(12 + data.length)
  out.writeUInt32BE(data.length, 0)
  body.copy(out, 4)
  out.writeUInt32BE(crc32(body), 8 + data.length)
  return out
}

// Coverage of one pixel by the shape, sampled 4x4 for smooth edges.
function coverage(x, y, size) {
  let hits = 0
  for (let sy = 0; sy < 4; sy++) {
    for (let sx = 0; sx < 4; sx++) {
      const px = (x + (sx + 0.5) / 4) / size - 0.5
      const py = (y + (sy + 0.5) / 4) / size - 0.5
      if (inSquare(px, py)) hits++
    }
  }
  return hits / 16
}
function inSquare(px, py) {
  const r = 0.2
  const qx = Math.max(Math.abs(px) - (0.5 - r), 0)
  const qy = Math.max(Math.abs(py) - (0.5 - r), 0)
  return qx * qx + qy * qy <= r * r
}
function ringCoverage(x, y, size) {
  let hits = 0
  for (let sy = 0; sy < 4; sy++) {
    for (let sx = 0; sx < 4; sx++) {
      const d = Math.hypot((x + (sx + 0.5) / 4) / size - 0.5, (y + (sy + 0.5) / 4) / size - 0.5)
      if (d <= 0.3 && d >= 0.18) hits++
    }
  }
  return hits / 16
}

function png(size) {
  const rows = []
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4)
    for (let x = 0; x < size; x++) {
      const a = coverage(x, y, size)
      const w = ringCoverage(x, y, size)
      const mix = (green, white) => Math.round(green * (1 - w) + white * w)
      row.set([mix(0x18, 255), mix(0xa0, 255), mix(0x58, 255), Math.round(a * 255)], 1 + x * 4)
    }
    rows.push(row)
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(size, 0)
  header.writeUInt32BE(size, 4)
  header.set([8, 6, 0, 0, 0], 8) // 8-bit RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

const publicDir = new URL('../public/', import.meta.url)
for (const [name, size] of [
  ['apple-touch-icon.png', 180],
  ['favicon-32x32.png', 32],
  ['favicon-16x16.png', 16],
]) {
  writeFileSync(new URL(name, publicDir), png(size))
}
