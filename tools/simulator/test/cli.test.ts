import assert from 'node:assert/strict'
import { type ChildProcess, spawn } from 'node:child_process'
import { mkdtemp, readdir, rm } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { after, describe, it } from 'node:test'
import { fileURLToPath } from 'node:url'

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)))
const temps: string[] = []
after(() => Promise.all(temps.map((t) => rm(t, { recursive: true, force: true }))))

interface Run {
  child: ChildProcess
  output: () => string
  exited: Promise<number | null>
}

function start(args: string[], tmpdir: string): Run {
  const child = spawn(process.execPath, ['--import', 'tsx', 'src/main.ts', ...args], {
    cwd: root,
    env: { ...process.env, TMPDIR: tmpdir },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let text = ''
  child.stdout!.on('data', (d) => (text += d))
  child.stderr!.on('data', (d) => (text += d))
  const exited = new Promise<number | null>((resolve) => child.on('exit', (code) => resolve(code)))
  return { child, output: () => text, exited }
}

async function waitFor(run: Run, pattern: RegExp, ms = 15_000): Promise<void> {
  const end = Date.now() + ms
  while (!pattern.test(run.output())) {
    if (Date.now() > end || run.child.exitCode !== null) throw new Error(`no ${pattern} in:\n${run.output()}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

/** The simulator's own entries in a temporary folder (tsx keeps a cache of its own there). */
async function simulatorFiles(dir: string): Promise<string[]> {
  return (await readdir(dir)).filter((name) => name.startsWith('orv-sim'))
}

async function freshTmp(): Promise<string> {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'orv-sim-cli-'))
  temps.push(dir)
  return dir
}

const freePorts = ['--cloud-port', '0', '--relay-port', '0', '--overlay-host', '127.0.0.1', '--overlay-port', '0']

describe('command line', () => {
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'] as const) {
    it(`prints its addresses and the demo sign-in, and on ${signal} stops with its temporary files removed`, async () => {
      const tmp = await freshTmp()
      const run = start(freePorts, tmp)
      await waitFor(run, /^ready$/m)
      const out = run.output()
      const cloud = /cloud service\s+(http:\/\/127\.0\.0\.1:\d+)\/hdc\/api/.exec(out)?.[1]
      assert.ok(cloud, out)
      assert.match(out, /device relay\s+http:\/\/127\.0\.0\.1:\d+\/d\/<deviceUid>\/api/)
      assert.match(out, /overlay IP 127\.0\.0\.1:\d+/)
      assert.match(out, /mobile 13800138000 .*SMS code 123456/)
      assert.match(out, /password Demo2024/)
      assert.equal((await fetch(`${cloud}/__sim/info`)).status, 200)
      assert.equal((await simulatorFiles(tmp)).length, 1, 'the CA lives in the temporary folder while running')

      run.child.kill(signal)
      assert.equal(await run.exited, 0)
      assert.deepEqual(await simulatorFiles(tmp), [])
      await assert.rejects(fetch(`${cloud}/__sim/info`))
    })
  }

  it('prints one JSON line with --json', async () => {
    const run = start([...freePorts, '--json', '--sms-code', '246810'], await freshTmp())
    await waitFor(run, /^\{.*\}$/m)
    const info = JSON.parse(run.output().trim())
    assert.match(info.cloud, /^http:\/\/127\.0\.0\.1:\d+$/)
    assert.equal(info.demo.smsCode, '246810')
    run.child.kill('SIGTERM')
    assert.equal(await run.exited, 0)
  })

  it('issues certificates of the --cert-duration life, also after a reset', async () => {
    const run = start([...freePorts, '--json', '--cert-duration', '7m'], await freshTmp())
    await waitFor(run, /^\{.*\}$/m)
    const { cloud } = JSON.parse(run.output().trim())
    const state = async () =>
      (await (await fetch(`${cloud}/__sim/state`)).json()) as { settings: { certDuration: string } }
    assert.equal((await state()).settings.certDuration, '7m')
    await fetch(`${cloud}/__sim/reset`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
    assert.equal((await state()).settings.certDuration, '7m')
    run.child.kill('SIGTERM')
    assert.equal(await run.exited, 0)
  })

  const refused: [string, string[], RegExp][] = [
    ['a host that is not loopback', ['--cloud-host', '0.0.0.0'], /must be a loopback address/],
    ['a port that is not a number', ['--relay-port', 'abc'], /must be a port number/],
    ['a missing nebula-cert', ['--nebula-cert', '/nonexistent/nebula-cert'], /cannot make the overlay CA/],
    ['a certificate life that is not a duration', ['--cert-duration', 'soon'], /certDuration must be a duration/],
  ]
  for (const [what, args, message] of refused) {
    it(`exits with status 1 for ${what}`, async () => {
      const tmp = await freshTmp()
      const run = start([...freePorts, ...args], tmp)
      assert.equal(await run.exited, 1)
      assert.match(run.output(), message)
      assert.deepEqual(await simulatorFiles(tmp), [])
    })
  }
})
