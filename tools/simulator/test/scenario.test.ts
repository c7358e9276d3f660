import assert from 'node:assert/strict'
import net from 'node:net'
import { after, before, beforeEach, describe, it } from 'node:test'
import type { Simulator } from '../src/simulator.ts'
import { call, clientOf, startTestSimulator } from './helpers.ts'

let sim: Simulator
let c: ReturnType<typeof clientOf>
const kp = { uid: 'orv-01kilnpod', token: 'kilnpod-device-token-01' }

before(async () => {
  sim = await startTestSimulator()
  c = clientOf(sim)
})
after(() => sim.stop())
beforeEach(() => sim.reset())

const scenario = (rules: unknown[], extra: Record<string, unknown> = {}) => c.control('/scenario', { rules, ...extra })

describe('scenarios', () => {
  it('answers code 61 for the next request of a path only', async () => {
    await scenario([{ path: '/hdc/api/user/info', code: 61, message: '登录已过期', times: 1 }])
    const first = await c.cloud('/user/info')
    assert.deepEqual(first.json, { code: 61, data: null, message: '登录已过期' })
    assert.equal((await c.cloud('/user/info')).json.code, 0)
  })

  it('answers code -1 for every request of a path until reset', async () => {
    await scenario([{ path: '/hdc/api/member/device/self', code: -1 }])
    for (let i = 0; i < 3; i += 1) assert.equal((await c.cloud('/member/device/self')).json.code, -1)
    assert.equal((await c.cloud('/user/info')).json.code, 0, 'other paths are untouched')
    await c.control('/reset', {})
    assert.equal((await c.cloud('/member/device/self')).json.code, 0)
  })

  it('answers with an HTTP status, a device error envelope or an empty body', async () => {
    await scenario([
      { service: 'relay', path: '/api/samba/info', status: 401, times: 1 },
      { service: 'relay', path: '/api/samba/info', code: 5, msg: '磁盘未就绪', error: 'ENODEV', times: 1 },
      { service: 'relay', path: '/api/samba/info', rawBody: '', times: 1 },
    ])
    assert.equal((await c.device(kp.uid, '/samba/info', kp.token)).status, 401)
    assert.deepEqual((await c.device(kp.uid, '/samba/info', kp.token)).json, {
      code: 5,
      data: null,
      msg: '磁盘未就绪',
      error: 'ENODEV',
    })
    const empty = await c.device(kp.uid, '/samba/info', kp.token)
    assert.deepEqual([empty.status, empty.text], [200, ''])
    assert.equal((await c.device(kp.uid, '/samba/info', kp.token)).json.code, 0)
  })

  it('refuses the configuration download with a chosen status', async () => {
    await scenario([{ path: '/hdc/api/vnet/config/client', status: 500, times: 1 }])
    const body = { device_type: 'Kilnpod', device_id: '9C:2F:4E:10:00:01', client_id: 'pc' }
    assert.equal((await c.cloud('/vnet/config/client', { body })).status, 500)
    assert.equal((await c.cloud('/vnet/config/client', { body })).status, 200)
  })

  it('leaves out fields of the normal payload', async () => {
    await scenario([
      { path: '/api/sysinfo/', omit: ['network.ip'] },
      { path: '/hdc/api/member/device/self', omit: ['list.*.label', 'total'] },
    ])
    const sysinfo = (await c.device(kp.uid, '/sysinfo/', kp.token)).json
    assert.equal(sysinfo.code, 0)
    assert.ok(sysinfo.data.network.mac && !('ip' in sysinfo.data.network))
    const list = (await c.cloud('/member/device/self')).json.data
    assert.ok(!('total' in list))
    assert.ok(list.list.length > 0 && list.list.every((d: any) => !('label' in d) && 'mac' in d))
  })

  it('delays a reply and still gives the normal answer', async () => {
    await scenario([{ path: '/ping', delayMs: 300, times: 1 }])
    const start = performance.now()
    const answer = await c.overlay('/ping', kp.token)
    assert.ok(performance.now() - start >= 290)
    assert.equal(answer.json.code, 0)
  })

  it('stalls a reply until the caller gives up, and a reset drops it', async () => {
    await scenario([{ path: '/api/vnet/info', stall: true }])
    await assert.rejects(c.device(kp.uid, '/vnet/info', kp.token, { timeoutMs: 300 }), { name: 'TimeoutError' })
    const pending = c.device(kp.uid, '/vnet/info', kp.token, { timeoutMs: 5000 })
    await new Promise((r) => setTimeout(r, 100))
    await c.control('/reset', {})
    await assert.rejects(pending, (err: Error) => err.name !== 'TimeoutError')
    assert.equal((await c.device(kp.uid, '/vnet/info', kp.token)).json.code, 0)
  })

  it('matches rules by service, method and device', async () => {
    await scenario([
      { service: 'cloud', path: '/api/sysinfo/', status: 500 },
      { path: '/api/sysinfo/', method: 'POST', status: 500 },
      { path: '/api/sysinfo/', device: 'orv-04t6', status: 500 },
    ])
    assert.equal((await c.device(kp.uid, '/sysinfo/', kp.token)).status, 200)
  })

  const malformed: [string, unknown][] = [
    ['a rule without a path', { code: 61 }],
    ['an unknown member', { path: '/ping', statuss: 500 }],
    ["a status outside HTTP's range", { path: '/ping', status: 99 }],
    ['a negative count', { path: '/ping', times: -1 }],
    ['an unknown service', { path: '/ping', service: 'nas' }],
  ]
  for (const [what, rule] of malformed) {
    it(`refuses ${what}`, async () => {
      const answer = await scenario([rule])
      assert.equal(answer.status, 400)
      assert.ok(answer.json.error)
      assert.equal((await c.overlay('/ping', kp.token)).status, 200)
    })
  }

  it('refuses unknown settings and control requests that are not JSON', async () => {
    assert.equal((await c.control('/scenario', { settings: { taskPols: 1 } })).status, 400)
    assert.equal((await c.control('/scenario', { settings: { certDuration: '1 day' } })).status, 400)
    for (const tunnelCheckSeconds of [-1, 1.5, 61, '2'])
      assert.equal((await c.control('/scenario', { settings: { tunnelCheckSeconds } })).status, 400)
    const plain = await call(`${sim.cloudUrl}/__sim/reset`, { body: '{}', headers: { 'content-type': 'text/plain' } })
    assert.equal(plain.status, 415)
  })
})

describe('request log', () => {
  it('records method, path, query, headers, body and status of every service', async () => {
    await c.cloud('/member/device/v2/token', { body: { mac: '9C:2F:4E:10:00:02' } })
    await c.device(kp.uid, '/filemanager/get?src=/storage1/my&by=modified&asc=true', kp.token)
    await c.overlay('/api/vnet/cmd', kp.token, { body: { cmd: 'print-tunnel', arg: '10.86.9.9' } })
    const all = (await c.control('/requests')).json.requests
    assert.deepEqual(
      all.map((r: any) => [r.service, r.method, r.path, r.status]),
      [
        ['cloud', 'POST', '/hdc/api/member/device/v2/token', 200],
        ['relay', 'GET', '/api/filemanager/get', 200],
        ['overlay', 'POST', '/api/vnet/cmd', 200],
      ],
    )
    assert.equal(all[0].headers.authorization, 'demo-member-token')
    assert.deepEqual(all[0].json, { mac: '9C:2F:4E:10:00:02' })
    assert.equal(all[1].device, kp.uid)
    assert.deepEqual(all[1].query, { src: '/storage1/my', by: 'modified', asc: 'true' })
    assert.equal(all[2].headers.token, kp.token)

    const overlayOnly = (await c.control(`/requests?service=overlay`)).json.requests
    assert.equal(overlayOnly.length, 1)
    const later = (await c.control(`/requests?since=${all[1].seq}`)).json.requests
    assert.deepEqual(
      later.map((r: any) => r.path),
      ['/api/vnet/cmd'],
    )
    await c.control('/requests', undefined, 'DELETE')
    assert.deepEqual((await c.control('/requests')).json.requests, [])
  })
})

describe('reset', () => {
  it('brings back the demo state and drops issued tokens', async () => {
    const login = await c.cloud('/site/login/mobile', { token: null, body: { mobile: '13800138000', code: '123456' } })
    const memberToken = login.json.data.token
    await c.device(kp.uid, '/samba/set/password', kp.token, { body: { password: 'Changed123' } })
    await c.control('/reset', {})
    assert.equal((await c.cloud('/user/info', { token: memberToken })).json.code, 61)
    assert.equal((await c.cloud('/user/info')).json.code, 0, 'the demo token stays valid')
    assert.equal((await c.device(kp.uid, '/samba/info', kp.token)).json.data.password, 'Nas2024pass1')
  })
})

describe('malformed requests', () => {
  /** Sends raw bytes and returns the status line of the answer. */
  function raw(url: string, request: string): Promise<string> {
    const { hostname, port } = new URL(url)
    return new Promise((resolve, reject) => {
      const socket = net.connect(Number(port), hostname, () => socket.end(request))
      let answer = ''
      socket.setTimeout(5000, () => socket.destroy(new Error('no answer within 5 s')))
      socket.on('data', (d) => (answer += d))
      socket.on('end', () => resolve(answer.split('\r\n')[0]))
      socket.on('error', reject)
    })
  }

  const cases: [string, () => string, string, RegExp][] = [
    [
      'a broken percent escape in the device id',
      () => sim.relayUrl,
      'GET /d/%E0%A4%A/api/sysinfo/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n',
      / 404 /,
    ],
    [
      'a malformed absolute address',
      () => sim.cloudUrl,
      'GET http://[/hdc/api/user/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n',
      / 400 /,
    ],
    [
      'a control request with broken JSON',
      () => sim.cloudUrl,
      'POST /__sim/scenario HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5\r\nConnection: close\r\n\r\n{{{{{',
      / 400 /,
    ],
    [
      'a body over the size limit',
      () => sim.cloudUrl,
      `POST /hdc/api/sms/send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${2 << 20}\r\nConnection: close\r\n\r\n${'x'.repeat(2 << 20)}`,
      / 413 /,
    ],
  ]
  for (const [what, base, request, status] of cases) {
    it(`answers ${what} and keeps serving`, async () => {
      assert.match(await raw(base(), request), status)
      assert.equal((await c.cloud('/user/info')).json.code, 0)
    })
  }
})
