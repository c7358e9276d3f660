#!/usr/bin/env node
// Bridge round trip of window.go.service.Nebula.Status from a page in headless Chromium through the
// browser host: calls per second one at a time, and with 6 in flight (a browser's connection limit
// per host). Opens the address the host prints, as a user does, and keeps the index page's own scripts
// from loading, so that the page stays the index page with just the bridge (nothing is signed in).
// Uses the e2e project's Playwright and Debian's Chromium.
//   node bench/bridge_browser_bench.mjs [path/to/orvantis-vnet-browser] [seconds per figure, default 5]
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const { chromium } = createRequire(join(root, 'e2e/package.json'))('playwright-core')
const executable = resolve(process.argv[2] ?? join(root, 'build/linux-release/orvantis-vnet-browser'))
const seconds = Number(process.argv[3] ?? 5)

const home = mkdtempSync(join(tmpdir(), 'orv-bench-home-'))
const host = spawn(executable, ['--port', '0'], {
  env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local/share') },
  stdio: ['ignore', 'pipe', 'inherit'],
})
const address = await new Promise((resolveAddress, reject) => {
  const timer = setTimeout(() => reject(new Error('the browser host did not start')), 15_000)
  createInterface({ input: host.stdout }).on('line', (line) => {
    const match = /^listening on (http:\/\/\S+)$/.exec(line)
    if (match) {
      clearTimeout(timer)
      resolveAddress(match[1])
    }
  })
})

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--no-first-run',
    '--disable-sync',
  ],
})
try {
  const page = await browser.newPage()
  await page.route('**/*', (route) => (route.request().resourceType() === 'script' ? route.abort() : route.continue()))
  const response = await page.goto(address)
  const bridge = await page.evaluate(() => typeof window.go?.service?.Nebula?.Status)
  if (response?.status() !== 200 || bridge !== 'function') {
    throw new Error(`${address} did not open the index page with the bridge (status ${response?.status()})`)
  }
  for (const inFlight of [1, 6]) {
    const rate = await page.evaluate(
      async ({ ms, inFlight }) => {
        const { Nebula } = window.go.service
        for (let i = 0; i < 200; i++) await Nebula.Status() // warm up the connections
        let calls = 0
        const end = performance.now() + ms
        const worker = async () => {
          while (performance.now() < end) {
            if ((await Nebula.Status()) !== 0) throw new Error('Status is not 0')
            calls++
          }
        }
        const start = performance.now()
        await Promise.all(Array.from({ length: inFlight }, worker))
        return calls / ((performance.now() - start) / 1000)
      },
      { ms: seconds * 1000, inFlight },
    )
    console.log(`Status round trip, ${inFlight} in flight: ${Math.round(rate)} calls/s`)
  }
} finally {
  await browser.close()
  host.kill('SIGTERM')
  await new Promise((r) => host.once('exit', r))
  rmSync(home, { recursive: true, force: true })
}
