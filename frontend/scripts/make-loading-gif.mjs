// Draws the picker's loading animation (eight dots, one lit, turning) as a small animated GIF in
// src/assets/. Run once after changing the artwork: node scripts/make-loading-gif.mjs
import { writeFileSync } from 'node:fs'

const size = 24
const frames = 8
const palette = [
  [255, 255, 255], // 0: transparent
  [218, 218, 218], // 1: resting dot
  [24, 160, 88], // 2: lit dot
  [140, 200, 165], // 3: fading dot
]

function pixel(frame, x, y) {
  for (let dot = 0; dot < frames; dot++) {
    const angle = (dot / frames) * 2 * Math.PI
    const cx = size / 2 + Math.cos(angle) * 8.5
    const cy = size / 2 + Math.sin(angle) * 8.5
    if ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= 2.6 ** 2) {
      if (dot === frame) return 2
      return dot === (frame + frames - 1) % frames ? 3 : 1
    }
  }
  return 0
}

// LZW with 2-bit pixels: a clear code before every second pixel keeps all codes 3 bits wide, so
// no dictionary is needed. Larger than real compression, but tiny at this size.
function lzw(indices) {
  const clear = 4
  const end = 5
  const codes = []
  indices.forEach((value, i) => {
    if (i % 2 === 0) codes.push(clear)
    codes.push(value)
  })
  codes.push(end)
  const bytes = []
  let acc = 0
  let bits = 0
  for (const code of codes) {
    acc |= code << bits
    bits += 3
    while (bits >= 8) {
      bytes.push(acc & 0xff)
      acc >>= 8
      bits -= 8
    }
  }
  if (bits > 0) bytes.push(acc & 0xff)
  const blocks = []
  for (let i = 0; i < bytes.length; i += 255) {
    const part = bytes.slice(i, i + 255)
    blocks.push(part.length, ...part)
  }
  return [2, ...blocks, 0]
}

const le16 = (n) => [n & 0xff, n >> 8]
const out = [
  ...Buffer.from('GIF89a'),
  ...le16(size),
  ...le16(size),
  0xf1, // global colour table of 4 entries
  0,
  0,
  ...palette.flat(),
  // loop for ever
  0x21,
  0xff,
  11,
  ...Buffer.from('NETSCAPE2.0'),
  3,
  1,
  0,
  0,
  0,
]
for (let frame = 0; frame < frames; frame++) {
  const indices = []
  for (let y = 0; y < size; y++) for (let x = 0; x < size; x++) indices.push(pixel(frame, x, y))
  out.push(0x21, 0xf9, 4, 0x09, ...le16(10), 0, 0) // 100 ms, restore background, index 0 transparent
  out.push(0x2c, 0, 0, 0, 0, ...le16(size), ...le16(size), 0)
  out.push(...lzw(indices))
}
out.push(0x3b)
writeFileSync(new URL('../src/assets/loading.gif', import.meta.url), Buffer.from(out))
