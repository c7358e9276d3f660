// A real page in headless Chromium, on the browser host's origin and on a foreign one, calling the
// three services the way the pages do (custom headers, so every call goes through a preflight).
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdtemp, rm } from 'node:fs/promises'
import http from 'node:http'
import type { AddressInfo } from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import type { Simulator } from '../src/simulator.ts'
import { startTestSimulator } from './helpers.ts'

const chromium = '/usr/bin/chromium'
const skip = existsSync(chromium) ? false : 'no Chromium at /usr/bin/chromium'

let sim: Simulator
let pageServer: http.Server
let pagePort: number
let results: (value: unknown) => void = () => {}

function pageScript(): string {
  const token = 'kilnpod-device-token-01'
  return `(async () => {
    const outcome = async (url, init) => {
      try { const r = await fetch(url, init); return { status: r.status, body: await r.text() }; }
      catch (e) { return "blocked"; }
    };
    const out = {
      cloud: await outcome(${JSON.stringify(`${sim.cloudUrl}/hdc/api/user/info`)},
        { headers: { Authorization: "demo-member-token" } }),
      relay: await outcome(${JSON.stringify(`${sim.frpUrl('orv-01kilnpod')}/api/samba/set/nt1/status`)},
        { method: "POST", headers: { token: "${token}", "Content-Type": "application/json" }, body: '{"nt1Status":1}' }),
      relay401: await outcome(${JSON.stringify(`${sim.frpUrl('orv-01kilnpod')}/api/samba/info`)},
        { headers: { token: "wrong" } }),
      overlay: await outcome(${JSON.stringify(`http://${sim.overlayIp}/ping`)}, { headers: { token: "${token}" } }),
    };
    await fetch("/result", { method: "POST", body: JSON.stringify(out) });
  })();`
}

before(async () => {
  sim = await startTestSimulator()
  pageServer = http.createServer((req, res) => {
    if (req.url === '/result') {
      let body = ''
      req.on('data', (d) => (body += d))
      req.on('end', () => {
        res.end()
        results(JSON.parse(body))
      })
      return
    }
    res.setHeader('content-type', 'text/html; charset=utf-8')
    res.end(`<!doctype html><title>page</title><script>${pageScript()}</script>`)
  })
  await new Promise<void>((resolve) => pageServer.listen(0, '127.0.0.1', resolve))
  pagePort = (pageServer.address() as AddressInfo).port
})
after(async () => {
  pageServer.closeAllConnections()
  await new Promise((resolve) => pageServer.close(resolve))
  await sim.stop()
})

/** Opens the page at http://<host>:<port>/ and returns what its script reported. */
async function openPage(host: string): Promise<any> {
  const profile = await mkdtemp(path.join(os.tmpdir(), 'orv-sim-chromium-'))
  const reported = new Promise((resolve) => (results = resolve))
  const browser = spawn(
    chromium,
    [
      '--headless=new',
      '--no-sandbox',
      '--disable-gpu',
      `--user-data-dir=${profile}`,
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-extensions',
      // Every name resolves to loopback or nowhere: nothing leaves this machine.
      `--host-resolver-rules=MAP ${host} 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1`,
      `http://${host}:${pagePort}/`,
    ],
    { stdio: 'ignore' },
  )
  const exited = new Promise((resolve) => browser.on('exit', resolve))
  try {
    return await Promise.race([
      reported,
      new Promise((_, reject) => setTimeout(() => reject(new Error('the page did not report within 30 s')), 30_000)),
    ])
  } finally {
    browser.kill('SIGTERM')
    await exited
    // Chromium's helpers may still write into the profile for a moment after the browser has exited.
    await rm(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 })
  }
}

describe('pages in Chromium', { skip }, () => {
  it("read the replies of all three services from the browser host's origin", async () => {
    const out = await openPage('orvantis.localhost')
    assert.equal(JSON.parse(out.cloud.body).code, 0)
    assert.equal(JSON.parse(out.relay.body).code, 0)
    assert.equal(out.relay401.status, 401)
    assert.equal(JSON.parse(out.overlay.body).data, 'pong')
    const info = (await (await fetch(`${sim.cloudUrl}/__sim/state`)).json()) as any
    assert.equal(info.devices[0].samba.nt1Status, 1)
  })

  it('are refused on a foreign origin', async () => {
    const out = await openPage('nas-admin.example')
    assert.deepEqual(out, { cloud: 'blocked', relay: 'blocked', relay401: 'blocked', overlay: 'blocked' })
  })
})
