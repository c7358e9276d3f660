import assert from 'node:assert/strict'
import { after, before, beforeEach, describe, it } from 'node:test'
import type { Simulator } from '../src/simulator.ts'
import { passwordDigest } from '../src/cloud.ts'
import { clientOf, demoDevices, startTestSimulator } from './helpers.ts'

let sim: Simulator
let c: ReturnType<typeof clientOf>

before(async () => {
  sim = await startTestSimulator()
  c = clientOf(sim)
})
after(() => sim.stop())
beforeEach(() => sim.reset())

describe('password digest', () => {
  it('is sha256 of the password followed by the salt, lower-case hex', () => {
    // Reference values from sha256sum.
    assert.equal(passwordDigest('Demo2024'), '1ccebe65b687aa45b8cf211f913f23b1aa5427af6ab3c7842d63b857ad6167c8')
    assert.equal(passwordDigest(''), '76fcf209efe8c450e5d02dc9b56b135fcb9bb7eceac3b7ab0804de65ae25a3f6')
    assert.equal(passwordDigest('密码'), '4097c94667f6e2f27c0354bbbc3f6b447e549c8226b21e3a18e059934114ddc0')
  })
})

describe('sign-in', () => {
  it('signs in with mobile and SMS code, and the new token works', async () => {
    const sent = await c.cloud('/sms/send', { token: null, body: { mobile: '13800138000', event: 2 } })
    assert.equal(sent.json.code, 0)
    const login = await c.cloud('/site/login/mobile', { token: null, body: { mobile: '13800138000', code: '123456' } })
    assert.equal(login.json.code, 0)
    const member = login.json.data
    assert.deepEqual(Object.keys(member).sort(), ['avatar', 'id', 'mobile', 'nickname', 'token'])
    assert.equal(member.mobile, '13800138000')
    const info = await c.cloud('/user/info', { token: member.token })
    assert.equal(info.json.code, 0)
    assert.equal(info.json.data.id, member.id)
    const outbox = (await c.control('/state')).json.smsOutbox
    assert.deepEqual(
      outbox.map((m: any) => [m.mobile, m.event]),
      [['13800138000', 2]],
    )
  })

  it('signs in with account and password digest, by mobile or e-mail', async () => {
    for (const username of ['13800138000', 'demo@orvantis.test', 'DEMO@orvantis.test']) {
      const login = await c.cloud('/site/login/account', {
        token: null,
        body: { username, password: passwordDigest('Demo2024') },
      })
      assert.equal(login.json.code, 0, username)
      assert.match(login.json.data.token, /^[0-9a-f]{48}$/)
    }
  })

  const refused: [string, string, Record<string, unknown>][] = [
    ['wrong SMS code', 'mobile', { mobile: '13800138000', code: '654321' }],
    ['unknown mobile', 'mobile', { mobile: '13900000000', code: '123456' }],
    ['mobile with a plus sign', 'mobile', { mobile: '+8613800138000', code: '123456' }],
    ['missing code', 'mobile', { mobile: '13800138000' }],
    ['wrong password', 'account', { username: '13800138000', password: passwordDigest('demo2024') }],
    ['password in clear', 'account', { username: '13800138000', password: 'Demo2024' }],
    ['upper-case digest', 'account', { username: '13800138000', password: passwordDigest('Demo2024').toUpperCase() }],
    ['unknown account', 'account', { username: 'nobody@orvantis.test', password: passwordDigest('Demo2024') }],
  ]
  for (const [name, way, body] of refused) {
    it(`refuses ${name} with a failure envelope and no token`, async () => {
      const login = await c.cloud(`/site/login/${way}`, { token: null, body })
      assert.equal(login.status, 200)
      assert.notEqual(login.json.code, 0)
      assert.equal(login.json.data, null)
      assert.ok(login.json.message.length > 0)
    })
  }

  it('refuses an SMS request whose event is not 2', async () => {
    const sent = await c.cloud('/sms/send', { token: null, body: { mobile: '13800138000', event: '2' } })
    assert.notEqual(sent.json.code, 0)
  })

  it('answers a malformed JSON body with HTTP 400', async () => {
    const login = await c.cloud('/site/login/mobile', { token: null, body: '{not json' })
    assert.equal(login.status, 400)
  })
})

describe('member token', () => {
  const guarded: [string, string, unknown][] = [
    ['GET', '/user/info', undefined],
    ['GET', '/member/device/self', undefined],
    ['POST', '/member/device/v2/token', { mac: '9C:2F:4E:10:00:02' }],
  ]
  const badTokens: [string, string | null][] = [
    ['no header', null],
    ['an empty header', ''],
    ['an unknown token', 'not-a-token'],
    ['a scheme word in front', 'Bearer demo-member-token'],
  ]
  for (const [method, path, body] of guarded) {
    for (const [what, token] of badTokens) {
      it(`${method} ${path} with ${what} answers code 61`, async () => {
        const answer = await c.cloud(path, { method, token, body })
        assert.equal(answer.status, 200)
        assert.equal(answer.json.code, 61)
      })
    }
  }

  it('stops working once the sessions expire', async () => {
    assert.equal((await c.cloud('/user/info')).json.code, 0)
    await c.control('/sessions/expire', {})
    assert.equal((await c.cloud('/user/info')).json.code, 61)
  })
})

describe('devices', () => {
  it('lists the demo devices with every member the picker reads', async () => {
    const { list } = await demoDevices(sim)
    for (const d of list) {
      for (const key of ['id', 'deviceUid', 'mac', 'name', 'token', 'label', 'frpUrl', 'host', 'isOwner', 'isOnline']) {
        assert.ok(key in d, `${d.label} lacks ${key}`)
      }
      assert.ok(d.frpUrl.startsWith(sim.relayUrl))
    }
    const labels = list.map((d) => d.label)
    assert.ok(labels.some((l) => l.startsWith('Kilnpod')))
    assert.ok(labels.includes('T7'))
    assert.ok(labels.some((l) => l.startsWith('T8')))
    assert.ok(list.some((d) => !d.isOnline))
    assert.ok(list.some((d) => !d.isOwner) && list.some((d) => d.isOwner))
  })

  it("gives a device token that opens the chosen NAS, while the list's token for it does not", async () => {
    const devices = await demoDevices(sim)
    const t7 = devices.byLabel('T7')
    const token = await devices.tokenFor('T7')
    assert.match(token, /^dt-/)
    assert.equal((await c.device(t7.deviceUid, '/sysinfo/', token)).status, 200)
    assert.equal((await c.device(t7.deviceUid, '/sysinfo/', t7.token)).status, 401)
    // A token is for its own NAS only.
    const t6 = devices.byLabel('T6')
    assert.equal((await c.device(t6.deviceUid, '/sysinfo/', token)).status, 401)
  })

  it('answers the device token request for an unknown MAC with a failure envelope', async () => {
    const answer = await c.cloud('/member/device/v2/token', { body: { mac: '00:00:00:00:00:00' } })
    assert.notEqual(answer.json.code, 0)
    assert.equal(answer.json.data, null)
  })
})
