import assert from 'node:assert/strict'
import { after, before, beforeEach, describe, it } from 'node:test'
import type { Simulator } from '../src/simulator.ts'
import { clientOf, demoDevices, startTestSimulator } from './helpers.ts'

let sim: Simulator
let c: ReturnType<typeof clientOf>
let devices: Awaited<ReturnType<typeof demoDevices>>

before(async () => {
  sim = await startTestSimulator()
  c = clientOf(sim)
})
after(() => sim.stop())
beforeEach(async () => {
  sim.reset()
  devices = await demoDevices(sim)
})

/** A client bound to one demo device with a working device token. */
async function nas(label: string) {
  const d = devices.byLabel(label)
  const token = label.startsWith('Kilnpod') ? (d.token as string) : await devices.tokenFor(label)
  return {
    get: (path: string) => c.device(d.deviceUid, path, token),
    post: (path: string, body?: unknown) => c.device(d.deviceUid, path, token, { method: 'POST', body }),
  }
}

describe('relay access', () => {
  it('checks the token header of every request', async () => {
    const kp = devices.byLabel('Kilnpod K2')
    const cases: [string, string | null, number][] = [
      ["the device's token", kp.token, 200],
      ['no token header', null, 401],
      ['an empty token', '', 401],
      ["another device's list token", devices.byLabel('T7').token, 401],
    ]
    for (const [what, token, status] of cases) {
      assert.equal((await c.device(kp.deviceUid, '/samba/info', token)).status, status, what)
    }
  })

  it('answers an offline device with 502 and an unknown one with 404', async () => {
    const offline = devices.list.find((d) => !d.isOnline)
    assert.equal((await c.device(offline.deviceUid, '/sysinfo/', offline.token)).status, 502)
    assert.equal((await c.device('no-such-device', '/sysinfo/', 'x')).status, 404)
  })

  it('tells the LAN and overlay addresses, and the overlay address is reachable as given', async () => {
    const t6 = await nas('T6')
    const sysinfo = (await t6.get('/sysinfo/')).json
    assert.equal(sysinfo.code, 0)
    assert.match(sysinfo.data.network.ip, /^192\.168\.50\.\d+$/)
    assert.equal((await t6.get('/sysinfo/network/interface')).json.data.ip, sysinfo.data.network.ip)
    const vnet = (await t6.get('/vnet/info')).json.data
    assert.equal(vnet.ip, sim.overlayIp)
    const token = await devices.tokenFor('T6')
    const ping = await fetch(`http://${vnet.ip}/ping`, { headers: { token } })
    assert.equal(ping.status, 200)
  })
})

describe('samba settings of Kilnpod models', () => {
  it('follows password, compatibility and share changes', async () => {
    const kp = await nas('Kilnpod K2')
    const before = (await kp.get('/samba/info')).json.data
    assert.deepEqual(Object.keys(before).sort(), ['name', 'nt1Status', 'password', 'spaces'])

    assert.equal((await kp.post('/samba/set/password', { password: 'NewPass123' })).json.code, 0)
    assert.equal((await kp.post('/samba/set/nt1/status', { nt1Status: 1 })).json.code, 0)
    assert.equal((await kp.post('/samba/enable', { path: '/mnt/usb1/DCIM', name: 'DCIM', type: 2 })).json.code, 0)
    assert.equal((await kp.post('/samba/disable', { name: 'photos' })).json.code, 0)

    const after = (await kp.get('/samba/info')).json.data
    assert.equal(after.password, 'NewPass123')
    assert.equal(after.nt1Status, 1)
    assert.deepEqual(after.spaces, [
      { name: 'public', path: '/storage1/public', type: 2 },
      { name: 'DCIM', path: '/mnt/usb1/DCIM', type: 2 },
    ])
  })

  const refused: [string, string, unknown][] = [
    ['a password of 7 characters', '/samba/set/password', { password: 'Abc1234' }],
    ['a password of 33 characters', '/samba/set/password', { password: 'a'.repeat(33) }],
    ['a password with an underscore', '/samba/set/password', { password: 'abcd_1234' }],
    ['an nt1Status of 2', '/samba/set/nt1/status', { nt1Status: 2 }],
    ['a share of a missing folder', '/samba/enable', { path: '/mnt/usb9', name: 'x', type: 1 }],
    ['a share with a taken name', '/samba/enable', { path: '/mnt/usb1/DCIM', name: 'photos', type: 1 }],
    ['a share of kind 3', '/samba/enable', { path: '/mnt/usb1/DCIM', name: 'x', type: 3 }],
    ['removing an unknown share', '/samba/disable', { name: 'nothing' }],
    ['the public-space switch of other models', '/samba/enable/share', undefined],
  ]
  for (const [what, path, body] of refused) {
    it(`refuses ${what} with a failure envelope and keeps the state`, async () => {
      const kp = await nas('Kilnpod K2')
      const before = (await kp.get('/samba/info')).json.data
      const answer = await kp.post(path, body)
      assert.equal(answer.status, 200)
      assert.ok(answer.json.code > 0)
      assert.ok(answer.json.msg.length > 0)
      assert.deepEqual((await kp.get('/samba/info')).json.data, before)
    })
  }

  it('lists the external storage devices', async () => {
    const list = (await (await nas('Kilnpod K2')).get('/extdev/list')).json.data
    assert.deepEqual(
      list.map((d: any) => [d.name, d.path]),
      [
        ['USB1', '/mnt/usb1'],
        ['移动硬盘 1', '/mnt/usb2'],
      ],
    )
    assert.ok(list.every((d: any) => typeof d.total_size === 'number' && typeof d.used_size === 'number'))
  })
})

describe('samba settings of other models', () => {
  it('shares a personal folder with an account, then without a password, then stops', async () => {
    const nasT7 = await nas('T7 Plus')
    const enabled = await nasT7.post('/samba/enable', {
      folderName: 'photos',
      password: 'Secret123',
      username: 'alice',
    })
    assert.deepEqual(enabled.json.data, { space: 'photos' })
    assert.equal((await nasT7.get('/samba/info')).json.data.status, 1)

    await nasT7.post('/samba/enable', { folderName: 'documents' })
    const open = (await c.control('/state')).json.devices.find((d: any) => d.label === 'T7 Plus').samba
    assert.deepEqual([open.space, open.username, open.password], ['documents', '', ''])

    await nasT7.post('/samba/disable')
    const info = (await nasT7.get('/samba/info')).json.data
    assert.deepEqual(info, {
      netbiosName: info.netbiosName,
      status: 0,
      share_status: 0,
      space: 'documents',
      share_space: '',
    })
  })

  const refused: [string, unknown][] = [
    ['a folder outside the personal folder', { folderName: '../public' }],
    ['a missing folder', { folderName: 'nope' }],
    ['an account name starting with a digit', { folderName: 'photos', username: '1a', password: 'Secret123' }],
    ['an account name with an underscore', { folderName: 'photos', username: 'a_b', password: 'Secret123' }],
    ['an account without a password', { folderName: 'photos', username: 'alice' }],
  ]
  for (const [what, body] of refused) {
    it(`refuses ${what}`, async () => {
      const answer = await (await nas('T7 Plus')).post('/samba/enable', body)
      assert.ok(answer.json.code > 0)
      assert.equal((await (await nas('T7 Plus')).get('/samba/info')).json.data.status, 0)
    })
  }

  it('lets only the owner switch the public space', async () => {
    const owner = await nas('T7 Plus')
    assert.deepEqual((await owner.post('/samba/enable/share')).json.data, { space: 'public' })
    assert.deepEqual(
      [(await owner.get('/samba/info')).json.data.share_status, (await owner.get('/samba/info')).json.data.share_space],
      [1, 'public'],
    )
    await owner.post('/samba/disable/share')
    assert.equal((await owner.get('/samba/info')).json.data.share_status, 0)

    const guest = await nas('T6')
    assert.ok((await guest.post('/samba/enable/share')).json.code > 0)
    assert.equal((await guest.get('/samba/info')).json.data.share_status, 0)
  })
})

describe('folders', () => {
  it("lists a folder's entries, files included, in the order asked for", async () => {
    const t7 = await nas('T7')
    const asc = (await t7.get('/filemanager/get?src=/storage1/my&by=modified&asc=true')).json.data
    const names = asc.map((e: any) => e.name)
    assert.deepEqual(names, ['readme.txt', 'documents', 'photos', 'Photo-Backup_2024', '备份'])
    assert.deepEqual(asc[2], {
      name: 'photos',
      ext: '',
      size: 0,
      is_dir: true,
      path: '/storage1/my/photos',
      modified_time: asc[2].modified_time,
    })
    assert.equal(asc[0].is_dir, false)
    const desc = (await t7.get('/filemanager/get?src=/storage1/my/&by=modified&asc=false')).json.data
    assert.deepEqual(
      desc.map((e: any) => e.name),
      [...names].reverse(),
    )
  })

  it('refuses folders that do not exist and relative paths', async () => {
    const t7 = await nas('T7')
    for (const src of ['/storage1/nothing', 'storage1/my', '/storage1/my/readme.txt', '']) {
      assert.ok((await t7.get(`/filemanager/get?src=${encodeURIComponent(src)}`)).json.code > 0, src)
    }
  })

  it('creates a folder through a task that runs for a few polls', async () => {
    const t7 = await nas('T7')
    const id = (await t7.post('/filemanager/new', { src: '/storage1/my/New' })).json.data
    assert.equal(typeof id, 'number')
    const statuses: unknown[] = []
    for (let i = 0; i < 10; i += 1) {
      const data = (await t7.get(`/filemanager/task/status?id=${id}`)).json.data
      statuses.push(data)
      if (data.status !== 0) break
    }
    assert.deepEqual(statuses, [
      { id, status: 0 },
      { id, status: 0 },
      { id, status: 0 },
      { id, status: 1 },
    ])
    const listing = (await t7.get('/filemanager/get?src=/storage1/my')).json.data
    assert.ok(listing.some((e: any) => e.name === 'New' && e.is_dir))
  })

  it('ends the task of an existing folder with its error', async () => {
    await c.control('/scenario', { settings: { taskPolls: 0 } })
    const t7 = await nas('T7')
    const id = (await t7.post('/filemanager/new', { src: '/storage1/my/photos' })).json.data
    const data = (await t7.get(`/filemanager/task/status?id=${id}`)).json.data
    assert.equal(data.status, 2)
    assert.deepEqual(data.errs, ['文件夹已存在'])
  })

  const refused: [string, string][] = [
    ['a name with a colon', '/storage1/my/a:b'],
    ['a missing parent', '/storage1/nothing/New'],
    ['the root', '/'],
  ]
  for (const [what, src] of refused) {
    it(`refuses to create ${what}`, async () => {
      assert.ok((await (await nas('T7')).post('/filemanager/new', { src })).json.code > 0)
    })
  }

  it('does not tell one device the tasks of another', async () => {
    const id = (await (await nas('T7')).post('/filemanager/new', { src: '/storage1/my/New' })).json.data
    assert.ok((await (await nas('T6')).get(`/filemanager/task/status?id=${id}`)).json.code > 0)
  })
})

describe('overlay address', () => {
  it('answers the ping and reports the tunnel of an issued overlay address as JSON text', async () => {
    const token = devices.byLabel('Kilnpod K2').token
    assert.equal((await c.overlay('/ping', token)).json.code, 0)
    const config = await c.cloud('/vnet/config/client', {
      body: { device_type: 'Kilnpod', device_id: '9C:2F:4E:10:00:01', client_id: 'pc-tunnel' },
    })
    const pcIp = /^# .* for (\S+)$/m.exec(config.text)![1]
    const answer = await c.overlay('/api/vnet/cmd', token, { body: { cmd: 'print-tunnel', arg: pcIp } })
    assert.equal(answer.json.code, 0)
    assert.equal(typeof answer.json.data, 'string')
    const report = JSON.parse(answer.json.data)
    assert.equal(report.vpnIp, pcIp)
    assert.equal(report.currentRemote, '127.0.0.1:4242')

    await c.control('/scenario', { settings: { currentRemote: '203.0.113.7:4242' } })
    const again = await c.overlay('/api/vnet/cmd', token, { body: { cmd: 'print-tunnel', arg: pcIp } })
    assert.equal(JSON.parse(again.json.data).currentRemote, '203.0.113.7:4242')
  })

  const refused: [string, string | null, unknown, number][] = [
    ['no token', null, { cmd: 'print-tunnel', arg: '10.86.1.1' }, 401],
    ['another command', 'kilnpod-device-token-01', { cmd: 'reload', arg: '' }, 200],
    ['an address no client was given', 'kilnpod-device-token-01', { cmd: 'print-tunnel', arg: '10.86.200.200' }, 200],
  ]
  for (const [what, token, body, status] of refused) {
    it(`refuses a tunnel query with ${what}`, async () => {
      const answer = await c.overlay('/api/vnet/cmd', token, { body })
      assert.equal(answer.status, status)
      assert.notEqual(answer.json.code, 0)
    })
  }
})
