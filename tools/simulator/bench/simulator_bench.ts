// Times the simulator: start-up (with the CA), configuration downloads (one nebula-cert run each) and
// plain device requests. Run with `npm run bench`; prints one line per figure.
import { spawn } from 'node:child_process'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { startSimulator } from '../src/simulator.ts'

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)))

function summary(name: string, samples: number[]): void {
  const sorted = [...samples].sort((a, b) => a - b)
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]
  console.log(
    `${name.padEnd(34)} n=${String(samples.length).padStart(4)}  median ${at(0.5).toFixed(2)} ms  p90 ${at(0.9).toFixed(2)} ms`,
  )
}

async function timed(fn: () => Promise<unknown>): Promise<number> {
  const start = performance.now()
  await fn()
  return performance.now() - start
}

async function commandLineStart(): Promise<number> {
  const start = performance.now()
  const child = spawn(
    process.execPath,
    [
      '--import',
      'tsx',
      'src/main.ts',
      '--cloud-port',
      '0',
      '--relay-port',
      '0',
      '--overlay-host',
      '127.0.0.1',
      '--overlay-port',
      '0',
    ],
    { cwd: root, stdio: ['ignore', 'pipe', 'inherit'] },
  )
  await new Promise<void>((resolve, reject) => {
    let out = ''
    child.stdout!.on('data', (d) => {
      out += d
      if (/^ready$/m.test(out)) resolve()
    })
    child.on('exit', () => reject(new Error(`simulator exited early:\n${out}`)))
  })
  const elapsed = performance.now() - start
  const exited = new Promise((resolve) => child.on('exit', resolve))
  child.kill('SIGTERM')
  await exited
  return elapsed
}

const options = { cloud: { port: 0 }, relay: { port: 0 }, overlay: { host: '127.0.0.1', port: 0 } }

const cliStarts: number[] = []
for (let i = 0; i < 5; i += 1) cliStarts.push(await commandLineStart())
summary('command line start to ready', cliStarts)

const starts: number[] = []
for (let i = 0; i < 5; i += 1) {
  let sim: Awaited<ReturnType<typeof startSimulator>> | undefined
  starts.push(await timed(async () => (sim = await startSimulator(options))))
  await sim!.stop()
}
summary('in-process start (CA included)', starts)

const sim = await startSimulator(options)
const member = { authorization: sim.credentials.memberToken, 'content-type': 'application/json' }
const download = (clientId: string) =>
  fetch(`${sim.cloudUrl}/hdc/api/vnet/config/client`, {
    method: 'POST',
    headers: member,
    body: JSON.stringify({ device_type: 'Kilnpod', device_id: '9C:2F:4E:10:00:01', client_id: clientId }),
  }).then((r) => r.text())

const downloads: number[] = []
for (let i = 0; i < 20; i += 1) downloads.push(await timed(() => download(`bench-${i % 4}`)))
summary('configuration download', downloads)

const parallel = await timed(() => Promise.all(Array.from({ length: 8 }, (_, i) => download(`par-${i}`))))
console.log(`${'8 configuration downloads at once'.padEnd(34)} wall ${parallel.toFixed(2)} ms`)

const relay = `${sim.frpUrl('orv-01kilnpod')}/api/samba/info`
const token = { token: 'kilnpod-device-token-01' }
const gets: number[] = []
const start = performance.now()
for (let i = 0; i < 500; i += 1) gets.push(await timed(() => fetch(relay, { headers: token }).then((r) => r.text())))
const seconds = (performance.now() - start) / 1000
summary('device GET /samba/info', gets)
console.log(`${'device GETs, one after another'.padEnd(34)} ${(500 / seconds).toFixed(0)} requests/s`)

await sim.stop()
