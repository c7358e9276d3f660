import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { after, before, beforeEach, describe, it } from 'node:test'
import { promisify } from 'node:util'
import type { Simulator } from '../src/simulator.ts'
import { clientOf, startTestSimulator } from './helpers.ts'

const run = promisify(execFile)
let sim: Simulator
let c: ReturnType<typeof clientOf>
let dir: string

before(async () => {
  sim = await startTestSimulator()
  c = clientOf(sim)
  dir = await mkdtemp(path.join(os.tmpdir(), 'orv-sim-test-'))
})
after(async () => {
  await sim.stop()
  await rm(dir, { recursive: true, force: true })
})
beforeEach(() => sim.reset())

const kilnpod = { device_type: 'Kilnpod', device_id: '9C:2F:4E:10:00:01' }

function download(clientId: string, init: { token?: string | null; body?: unknown } = {}) {
  return c.cloud('/vnet/config/client', { token: init.token, body: init.body ?? { ...kilnpod, client_id: clientId } })
}

/** The block scalar under pki.<key>, without its indentation. */
function pkiEntry(yaml: string, key: string): string {
  const match = new RegExp(`^  ${key}: \\|\\n((?:    .*\\n)+)`, 'm').exec(yaml)
  assert.ok(match, `pki.${key} missing`)
  return match[1].replace(/^ {4}/gm, '')
}

let fileCount = 0
async function save(text: string): Promise<string> {
  const file = path.join(dir, `f${++fileCount}`)
  await writeFile(file, text)
  return file
}

async function printCert(pem: string): Promise<any> {
  const { stdout } = await run('nebula-cert', ['print', '-json', '-path', await save(pem)])
  return JSON.parse(stdout)
}

describe('configuration download', () => {
  it('issues a configuration whose certificate nebula-cert signed for the client', async () => {
    const answer = await download('3f1c2a9e-0d4b-4c6e-9a51-7b2d8e6f4a10')
    assert.equal(answer.status, 200)
    const cert = await printCert(pkiEntry(answer.text, 'cert'))
    assert.equal(cert.details.name, '3f1c2a9e-0d4b-4c6e-9a51-7b2d8e6f4a10')
    assert.equal(cert.details.isCa, false)
    assert.match(cert.details.ips[0], /^10\.86\.\d+\.\d+\/16$/)
    // Signed by the CA that the same configuration carries.
    const ca = await save(pkiEntry(answer.text, 'ca'))
    await run('nebula-cert', ['verify', '-ca', ca, '-crt', await save(pkiEntry(answer.text, 'cert'))])
    assert.match(pkiEntry(answer.text, 'key'), /BEGIN NEBULA X25519 PRIVATE KEY/)
  })

  it('is a configuration the nebula agent accepts', async () => {
    const answer = await download('agent-check')
    await run('nebula', ['-test', '-config', await save(answer.text)])
  })

  it("keeps each client's overlay address across downloads and gives other clients their own", async () => {
    const ipOf = async (clientId: string) =>
      (await printCert(pkiEntry((await download(clientId)).text, 'cert'))).details.ips[0]
    const first = await ipOf('pc-one')
    const second = await ipOf('pc-two')
    assert.notEqual(first, second)
    assert.equal(await ipOf('pc-one'), first)
    sim.reset()
    assert.equal(await ipOf('pc-one'), first)
  })

  it("takes a client id that starts with a dash as the certificate's name", async () => {
    const answer = await download('-name=evil')
    assert.equal(answer.status, 200)
    assert.equal((await printCert(pkiEntry(answer.text, 'cert'))).details.name, '-name=evil')
  })

  it('issues certificates for the configured lifetime', async () => {
    await c.control('/scenario', { settings: { certDuration: '45s' } })
    const cert = await printCert(pkiEntry((await download('short-lived')).text, 'cert'))
    const seconds = (Date.parse(cert.details.notAfter) - Date.parse(cert.details.notBefore)) / 1000
    assert.ok(seconds >= 44 && seconds <= 47, `lifetime ${seconds}s`)
  })

  it("sets the agent's dead-tunnel timers only when asked", async () => {
    assert.doesNotMatch((await download('default-timers')).text, /^timers:/m)
    await c.control('/scenario', { settings: { tunnelCheckSeconds: 2 } })
    const text = (await download('quick-timers')).text
    assert.match(text, /^timers:\n {2}connection_alive_interval: 2\n {2}pending_deletion_interval: 4\n/m)
    // The agent itself must accept the file.
    const file = await save(text)
    await run('nebula', ['-test', '-config', file])
  })

  const refusals: [string, number, { token?: string | null; body?: unknown }][] = [
    ['no member token', 401, { token: null }],
    ['an unknown member token', 401, { token: 'nope' }],
    ['a member token with a scheme word', 401, { token: 'Bearer demo-member-token' }],
    ['a missing client_id', 400, { body: { ...kilnpod } }],
    ['a numeric device_id', 400, { body: { device_type: 'Kilnpod', device_id: 1, client_id: 'x' } }],
    [
      "a device that is not the member's",
      404,
      { body: { device_type: 'T7', device_id: '00:11:22:33:44:55', client_id: 'x' } },
    ],
    [
      "a device type that is not the device's",
      400,
      { body: { device_type: 'T7', device_id: '9C:2F:4E:10:00:01', client_id: 'x' } },
    ],
    ['a client id with a line break', 400, { body: { ...kilnpod, client_id: 'a\nb' } }],
  ]
  for (const [what, status, init] of refusals) {
    it(`refuses ${what} with HTTP ${status}`, async () => {
      const answer = await download('x', init)
      assert.equal(answer.status, status)
      assert.doesNotMatch(answer.text, /pki:/)
    })
  }

  it('records the request exactly as the program sent it', async () => {
    const body = `{"device_type":"Kilnpod","device_id":"9C:2F:4E:10:00:01","client_id":"pc\\u003c1\\u003e"}`
    await c.cloud('/vnet/config/client', { body })
    const [seen] = (await c.control('/requests?path=/hdc/api/vnet/config/client')).json.requests
    assert.equal(seen.method, 'POST')
    assert.equal(seen.headers.authorization, 'demo-member-token')
    assert.equal(seen.headers['content-type'], 'application/json')
    assert.equal(seen.body, body)
    assert.equal(seen.json.client_id, 'pc<1>')
    assert.equal(seen.status, 200)
  })
})
