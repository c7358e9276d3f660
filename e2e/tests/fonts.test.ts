// Chinese must be readable: with no font for CJK on the machine every character is drawn as the same
// empty box. The pages' own text is drawn with the face the page gives it, and each character must
// come out with a shape of its own, unlike the box drawn for a character no font has.
import { test, expect } from '../fixtures/road'

/** Draws each text alone in the given face; answers a fingerprint of its ink and the inked pixels. */
function drawEach(texts: string[], family: string) {
  const canvas = document.createElement('canvas')
  canvas.width = 72
  canvas.height = 72
  const context = canvas.getContext('2d', { willReadFrequently: true })!
  return texts.map((text) => {
    context.clearRect(0, 0, canvas.width, canvas.height)
    context.font = `48px ${family}`
    context.textBaseline = 'top'
    context.fillText(text, 8, 8)
    const alpha = context.getImageData(0, 0, canvas.width, canvas.height).data.filter((_, i) => i % 4 === 3)
    let hash = 0x811c9dc5 // FNV-1a over the alpha channel
    for (const a of alpha) hash = Math.imul(hash ^ a, 0x01000193) >>> 0
    return { text, ink: hash.toString(16), inked: alpha.filter((a) => a > 0).length }
  })
}

test('Chinese in the pages renders with real glyphs, not as boxes', async ({ page, program }) => {
  await page.goto(`${program.origin}/login.html`)
  const button = page.getByRole('button', { name: '获取验证码' })
  await expect(button).toBeVisible()
  const family = await button.evaluate((element) => getComputedStyle(element).fontFamily)

  // U+0378 is unassigned: no font has it, so it shows what a missing glyph looks like here.
  const drawn = await page.evaluate(
    ({ source, texts, family }) => {
      const draw = new Function(`return (${source})`)() as typeof drawEach
      return draw(texts, family)
    },
    { source: drawEach.toString(), texts: ['检', '查', '成', '功', '\u0378'], family },
  )
  const box = drawn.pop()!

  for (const glyph of drawn) {
    expect(glyph.inked, `"${glyph.text}" leaves no ink`).toBeGreaterThan(0)
    expect(glyph.ink, `"${glyph.text}" is drawn as the missing-glyph box in ${family}`).not.toBe(box.ink)
  }
  // Boxes are alike; real characters differ from each other.
  expect(new Set(drawn.map((glyph) => glyph.ink)).size, `"检查成功" has alike glyphs in ${family}`).toBe(drawn.length)
})
