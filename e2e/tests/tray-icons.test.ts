// The tray icon's three pictures as the build draws them (from the program's own icon), rendered at
// the sizes desktops show them, on a light and a dark panel, with the tooltip each state goes with:
// the screenshot build/e2e-screenshots/tray-icons.png. Each picture must decode at its full size and
// differ from the others.
import { test, expect } from '@playwright/test'
import { existsSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { hostExecutable } from '../fixtures/host'
import { snap } from '../fixtures/road'

const pictures = join(dirname(hostExecutable), 'backend/webhost/tray-icons')
const states = [
  ['connected', 'orvantis-vnet：已连接 客厅 NAS'],
  ['working', 'orvantis-vnet：正在连接…'],
  ['disconnected', 'orvantis-vnet：未连接'],
] as const

test('the tray icon in its three states', async ({ page }) => {
  const sources = states.map(([state]) => {
    const file = join(pictures, `orvantis-vnet-tray-${state}.png`)
    expect(existsSync(file), `${file} is missing: build the program first`).toBe(true)
    return `data:image/png;base64,${readFileSync(file).toString('base64')}`
  })
  const rows = states
    .map(
      ([state, tooltip], i) =>
        `<tr data-state="${state}">${['#f3f3f3', '#202020']
          .map(
            (panel) =>
              `<td style="background:${panel}">${[16, 24, 32, 64]
                .map((size) => `<img src="${sources[i]}" width="${size}" height="${size}">`)
                .join('')}</td>`,
          )
          .join('')}<td>${tooltip}</td></tr>`,
    )
    .join('')
  await page.setContent(
    `<!doctype html><meta charset="utf-8"><style>body{font:14px sans-serif;margin:16px}
     td{padding:8px 12px;vertical-align:middle} img{margin:0 6px;vertical-align:middle}</style>
     <table>${rows}</table>`,
  )
  const drawn = await page
    .locator('img')
    .evaluateAll((images) =>
      (images as HTMLImageElement[]).map((image) => ({ complete: image.complete, width: image.naturalWidth })),
    )
  expect(drawn).toHaveLength(states.length * 8)
  for (const image of drawn) expect(image).toEqual({ complete: true, width: 64 })
  expect(new Set(sources).size).toBe(states.length)
  await snap(page, 'tray-icons')
})
