import assert from 'node:assert/strict'
import { type ChildProcess, execFile, spawn, spawnSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync, readFileSync, readdirSync } from 'node:fs'
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { describe, it } from 'node:test'
import { promisify } from 'node:util'
import { tunnelReportText } from '../src/device.ts'
import { realOverlayUnavailable, smbShare, smbShareFile } from '../src/nas_node.ts'
import { startSimulator } from '../src/simulator.ts'
import { call, clientOf } from './helpers.ts'

const run = promisify(execFile)

describe("the NAS's tunnel report", () => {
  const cases: [string, string, unknown][] = [
    [
      'an agent address record becomes ip:port',
      '{"currentRemote":{"ip":"172.31.9.1","port":51820}}',
      '172.31.9.1:51820',
    ],
    ['IPv6 in brackets', '{"currentRemote":{"ip":"fd00::2","port":4242}}', '[fd00::2]:4242'],
    ['text stays text', '{"currentRemote":"192.0.2.7:4242"}', '192.0.2.7:4242'],
    ['no current remote stays absent', '{"vpnIp":"10.86.1.2"}', undefined],
  ]
  for (const [title, agentOutput, expected] of cases) {
    it(title, () => {
      const report = tunnelReportText(agentOutput)
      assert.ok(report !== undefined)
      assert.equal(JSON.parse(report).currentRemote, expected)
    })
  }

  it("the agent's remote list is written the same way", () => {
    const report = tunnelReportText('{"remoteAddrs":[{"ip":"172.31.9.1","port":1},{"ip":"fd00::2","port":2}]}')
    assert.deepEqual(JSON.parse(report!).remoteAddrs, ['172.31.9.1:1', '[fd00::2]:2'])
  })

  for (const output of ['Unable to find tunnel for vpn ip: 10.86.1.2', '', '[1,2]', 'null']) {
    it(`no report from ${JSON.stringify(output)}`, () => assert.equal(tunnelReportText(output), undefined))
  }
})

const unavailable = realOverlayUnavailable()

/** Opens a TCP connection: "open", or the error's code ("ECONNREFUSED", "ETIMEDOUT"). */
function connectTcp(host: string, port: number, ms = 5000): Promise<string> {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port })
    const done = (result: string) => {
      socket.destroy()
      resolve(result)
    }
    socket.setTimeout(ms, () => done('ETIMEDOUT'))
    socket.once('connect', () => done('open'))
    socket.once('error', (err: NodeJS.ErrnoException) => done(err.code ?? err.message))
  })
}

/** The processes, anywhere on this machine, whose command line names `text`. */
function processesNaming(text: string): number[] {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(text)
      } catch {
        return false
      }
    })
    .map(Number)
}

/** Runs `probe` every 200 ms until it gives a value, at most `ms`. */
async function until<T>(ms: number, probe: () => Promise<T | undefined>): Promise<T> {
  const deadline = Date.now() + ms
  for (;;) {
    const value = await probe().catch(() => undefined)
    if (value !== undefined) return value
    if (Date.now() > deadline) throw new Error(`nothing within ${ms} ms`)
    await new Promise((r) => setTimeout(r, 200))
  }
}

describe('real overlay', { skip: unavailable }, () => {
  it('a client agent reaches the NAS and its SMB share over a real tunnel, and stop removes everything', async () => {
    const tun = `orvs${randomBytes(3).toString('hex')}`
    const sim = await startSimulator({
      cloud: { port: 0 },
      relay: { port: 0 },
      realOverlay: {},
      tunDevice: tun,
      // Apart from the end-to-end tests' (100-199), the package test's (200-224) and the tray test's
      // (250-254), which may run beside.
      overlayNetwork: 225 + Math.floor(Math.random() * 25),
    })
    const dir = await mkdtemp(path.join(os.tmpdir(), 'orv-sim-real-'))
    let client: ChildProcess | undefined
    const namespace = sim.nas!.underlay.namespace
    const smbConfig = sim.nas!.smbConfig
    const control = clientOf(sim).control
    try {
      const config = await call(`${sim.cloudUrl}/hdc/api/vnet/config/client`, {
        headers: { authorization: sim.credentials.memberToken },
        body: { device_type: 'Kilnpod', device_id: '9C:2F:4E:10:00:01', client_id: 'real-overlay-test' },
      })
      assert.equal(config.status, 200)
      assert.match(
        config.text,
        new RegExp(`"${sim.overlayIp}": \\["${sim.nas!.underlay.nasIp.replaceAll('.', '\\.')}:4242"\\]`),
      )
      const clientIp = /for (\S+)$/m.exec(config.text)![1]
      await writeFile(path.join(dir, 'nebula.yml'), config.text, { mode: 0o600 })
      client = spawn('nebula', ['-config', path.join(dir, 'nebula.yml')], { stdio: 'ignore' })

      const token = { token: 'kilnpod-device-token-01' }
      const ping = await until(15_000, async () => {
        const answer = await call(`http://${sim.overlayIp}/ping`, { headers: token, timeoutMs: 2000 })
        return answer.status === 200 ? answer : undefined
      })
      assert.equal(ping.json.data, 'pong')
      const tunnel = await call(`http://${sim.overlayIp}/api/vnet/cmd`, {
        headers: token,
        body: { cmd: 'print-tunnel', arg: clientIp },
      })
      const report = JSON.parse(tunnel.json.data)
      assert.equal(report.vpnIp, clientIp)
      assert.match(report.currentRemote, new RegExp(`^${sim.nas!.underlay.hostIp.replaceAll('.', '\\.')}:\\d+$`))

      // The share, as a guest, from this side of the tunnel; smbd listens on the overlay address alone.
      const listing = await run(
        'smbclient',
        [`//${sim.overlayIp}/${smbShare}`, '--no-pass', '--configfile=/dev/null', '--max-protocol=SMB3', '-c', 'ls'],
        { timeout: 20_000 },
      )
      assert.match(listing.stdout, new RegExp(`^\\s+${smbShareFile.replace('.', '\\.')}\\s`, 'm'))
      // The list of shares comes from the RPC helpers smbd starts on demand.
      const shares = await run('smbclient', ['-L', `//${sim.overlayIp}`, '--no-pass', '--configfile=/dev/null', '-g'], {
        timeout: 20_000,
      })
      assert.match(shares.stdout, new RegExp(`^Disk\\|${smbShare}\\|`, 'm'))
      assert.equal(await connectTcp(sim.nas!.underlay.nasIp, 445), 'ECONNREFUSED')
      assert.deepEqual((await call(`${sim.cloudUrl}/__sim/info`)).json.nas.smb, {
        running: true,
        port: 445,
        share: smbShare,
      })

      // Stopped, the NAS refuses the port at once, and no Samba process of its own is left; started, it answers again.
      assert.equal((await control('/nas/smb/stop', {})).status, 200)
      assert.equal(await connectTcp(sim.overlayIp, 445), 'ECONNREFUSED')
      assert.deepEqual(processesNaming(smbConfig), [])
      assert.equal((await control('/nas/smb/start', {})).json.nas.smb.running, true)
      assert.equal(await connectTcp(sim.overlayIp, 445), 'open')

      // With the NAS's agent gone, the overlay address no longer answers.
      await sim.nas!.stopAgent()
      await assert.rejects(call(`http://${sim.overlayIp}/ping`, { headers: token, timeoutMs: 1500 }))
      assert.notEqual(await connectTcp(sim.overlayIp, 445, 1500), 'open')
    } finally {
      client?.kill('SIGKILL')
      await sim.stop()
      await rm(dir, { recursive: true, force: true })
    }
    assert.ok(
      !spawnSync('ip', ['netns', 'list'], { encoding: 'utf8' }).stdout.includes(namespace),
      'the namespace is gone',
    )
    assert.notEqual(
      spawnSync('ip', ['link', 'show', 'dev', sim.nas!.underlay.hostDevice]).status,
      0,
      'the veth pair is gone',
    )
    assert.deepEqual(processesNaming(smbConfig), [], 'no Samba process of the NAS is left')
    assert.equal(existsSync(path.dirname(path.dirname(smbConfig))), false, "the NAS's folder is gone")
  })

  it('takes the LAN of its overlay network, and refuses a second NAS on it, leaving nothing behind', async () => {
    const network = 225 + Math.floor(Math.random() * 25)
    // The machine's addresses on that LAN (other suites' overlays beside this one have LANs of their own).
    const onTheLan = () =>
      spawnSync('ip', ['-4', '-o', 'addr'], { encoding: 'utf8' })
        .stdout.split('\n')
        .filter((line) => line.includes(` 172.31.${network}.`))
    const sim = await startSimulator({
      cloud: { port: 0 },
      relay: { port: 0 },
      realOverlay: {},
      tunDevice: `orvs${randomBytes(3).toString('hex')}`,
      overlayNetwork: network,
    })
    // The refused simulator's temporary folders would be made here.
    const tmp = await mkdtemp(path.join(os.tmpdir(), 'orv-sim-refused-'))
    const savedTmp = process.env.TMPDIR
    try {
      assert.equal(sim.nas!.underlay.network, `172.31.${network}.0/29`)
      assert.equal(sim.nas!.underlay.nasIp, `172.31.${network}.2`)
      const lanBefore = onTheLan()
      assert.equal(lanBefore.length, 1, "the host's end of the first NAS's veth pair")
      process.env.TMPDIR = tmp
      await assert.rejects(
        startSimulator({ cloud: { port: 0 }, relay: { port: 0 }, realOverlay: {}, overlayNetwork: network }),
        new RegExp(`172\\.31\\.${network}\\.0/29 is in use`),
      )
      assert.deepEqual(onTheLan(), lanBefore, 'nothing of the refused NAS is on the LAN')
      assert.deepEqual(readdirSync(tmp), [], 'no folder is left of the refused simulator')
    } finally {
      if (savedTmp === undefined) delete process.env.TMPDIR
      else process.env.TMPDIR = savedTmp
      await sim.stop()
      await rm(tmp, { recursive: true, force: true })
    }
  })
})
