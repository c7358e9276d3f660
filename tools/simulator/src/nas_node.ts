// The NAS on a real overlay: a network namespace of its own with the NAS's "LAN" address, joined to the
// host by a veth pair, a real `nebula` node in it acting as the overlay's lighthouse, the device
// service's overlay endpoints served on the NAS's overlay address inside it, and Samba's `smbd`
// sharing one guest-readable folder on that address only. The agent's SSH debug console (loopback
// inside the namespace) answers "print-tunnel". Needs root and /dev/net/tun.
// Everything made here is removed by dispose(), or by disposeSync() when the process is ending.
import { type ChildProcess, execFile, spawn, spawnSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { EventEmitter } from 'node:events'
import { accessSync, constants, readFileSync, rmSync } from 'node:fs'
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { nebulaYaml } from './nebula_yaml.ts'
import type { OverlayNetwork, OverlayPki } from './overlay_pki.ts'

const run = promisify(execFile)
const simulatorRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')

export const nasAgentPort = 4242
const sshPort = 2222
const sshUser = 'orv'
const nasTunDevice = 'orvnas0'
export const smbPort = 445
/** The NAS's one SMB share, readable by guests. */
export const smbShare = 'public'
export const smbShareFile = 'readme.txt'

/** Why a real overlay cannot be made here, or undefined when it can. */
export function realOverlayUnavailable(): string | undefined {
  if (process.getuid?.() !== 0) return 'not running as root'
  try {
    accessSync('/dev/net/tun', constants.R_OK | constants.W_OK)
  } catch {
    return '/dev/net/tun is not available'
  }
  for (const tool of ['ip', 'nebula', 'ssh', 'ssh-keygen', 'smbd']) {
    if (spawnSync('sh', ['-c', 'command -v "$1"', 'sh', tool]).status !== 0) return `${tool} is not installed`
  }
  return undefined
}

export interface NasNodeOptions {
  pki: OverlayPki
  /** The device service's overlay handler; reached through the namespace's forwarder. */
  handler: http.RequestListener
  nebula?: string
  log?: (line: string) => void
}

export interface NasUnderlay {
  namespace: string
  /** The host's end of the veth pair and its address. */
  hostDevice: string
  hostIp: string
  /** The NAS's "LAN" address inside the namespace. */
  nasIp: string
  /** The underlay network, CIDR. */
  network: string
}

/**
 * The NAS's LAN for the overlay network 10.<n>.0.0/16: 172.31.<n>.0/29 (room for the host's end to
 * move), and fresh names for the namespace and the veth pair. The LAN follows the overlay network so that real overlays side by side
 * (each with an overlay network of its own) never pick the same LAN; a LAN already on this machine is
 * refused rather than shared.
 */
function chooseUnderlay(network: OverlayNetwork): NasUnderlay {
  const n = network.prefix[1]
  const used = spawnSync('ip', ['-4', '-o', 'addr'], { encoding: 'utf8' }).stdout ?? ''
  if (used.includes(` 172.31.${n}.`))
    throw new Error(
      `the NAS's LAN 172.31.${n}.0/29 is in use on this machine (another real overlay on 10.${n}.0.0/16?)`,
    )
  const tag = randomBytes(3).toString('hex')
  return {
    namespace: `orvnas-${tag}`,
    hostDevice: `orvh${tag}`,
    hostIp: `172.31.${n}.1`,
    nasIp: `172.31.${n}.2`,
    network: `172.31.${n}.0/29`,
  }
}

/** Ends a child: SIGTERM, then SIGKILL after `ms`; resolves once it has gone. */
async function endChild(child: ChildProcess | undefined, ms = 5000): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return
  const gone = new Promise<void>((resolve) => child.once('exit', () => resolve()))
  child.kill('SIGTERM')
  const timer = setTimeout(() => child.kill('SIGKILL'), ms)
  await gone
  clearTimeout(timer)
}

/** The child's output lines, standard output and error alike; the last 200 are kept in `keep`. */
function outputLines(child: ChildProcess, keep: string[]): EventEmitter {
  const lines = new EventEmitter()
  const add = (line: string) => {
    keep.push(line)
    if (keep.length > 200) keep.splice(0, keep.length - 200)
    lines.emit('line', line)
  }
  createInterface({ input: child.stdout! }).on('line', add)
  createInterface({ input: child.stderr! }).on('line', add)
  return lines
}

/** The processes in a network namespace. */
function namespacePids(namespace: string): number[] {
  const out = spawnSync('ip', ['netns', 'pids', namespace], { encoding: 'utf8' }).stdout ?? ''
  return out.split('\n').filter(Boolean).map(Number)
}

/** Whether a process's command line holds `text` (false once it has gone). */
function commandLineHas(pid: number, text: string): boolean {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8')
      .split('\0')
      .some((arg) => arg.includes(text))
  } catch {
    return false
  }
}

/**
 * Whether something in the namespace of process `pid` listens on TCP `ip`:`port`; read from that
 * process's view of /proc/net/tcp ("0100560A:01BD" is 10.86.0.1:445 in the kernel's byte order).
 */
function listensOn(pid: number, ip: string, port: number): boolean {
  const address = ip
    .split('.')
    .map((octet) => Number(octet).toString(16).padStart(2, '0').toUpperCase())
    .reverse()
    .join('')
  const wanted = `${address}:${port.toString(16).padStart(4, '0').toUpperCase()}`
  let table: string
  try {
    table = readFileSync(`/proc/${pid}/net/tcp`, 'utf8')
  } catch {
    return false
  }
  // Columns: sl, local_address, rem_address, st ("0A" is LISTEN), ...
  return table.split('\n').some((line) => {
    const columns = line.trim().split(/\s+/)
    return columns[1] === wanted && columns[3] === '0A'
  })
}

/** Resolves at the first line `match` accepts; rejects when the child ends first or after `ms`. */
function waitForLine(
  child: ChildProcess,
  lines: EventEmitter,
  keep: string[],
  what: string,
  ms: number,
  match: (line: string) => boolean,
): Promise<void> {
  return new Promise((resolve, reject) => {
    const onLine = (line: string) => {
      if (match(line)) done()
    }
    const onExit = (code: number | null) => done(new Error(`${what} ended with ${code}: ${keep.slice(-5).join(' | ')}`))
    const timer = setTimeout(
      () => done(new Error(`${what} did not come up within ${ms} ms: ${keep.slice(-5).join(' | ')}`)),
      ms,
    )
    function done(err?: Error) {
      clearTimeout(timer)
      child.off('exit', onExit)
      lines.off('line', onLine)
      if (err) reject(err)
      else resolve()
    }
    lines.on('line', onLine)
    child.once('exit', onExit)
  })
}

export class NasNode {
  private agent?: ChildProcess
  private forwarder?: ChildProcess
  private smbd?: ChildProcess
  private server?: http.Server
  private namespaceMade = false
  private disposed = false
  /** The NAS agent's last output lines, for diagnostics. */
  readonly agentLines: string[] = []
  /** smbd's last output lines. */
  readonly smbLines: string[] = []

  private constructor(
    readonly underlay: NasUnderlay,
    readonly overlayIp: string,
    private readonly dir: string,
    private readonly nebula: string,
    private readonly log: (line: string) => void,
  ) {}

  get agentRunning(): boolean {
    return this.agent !== undefined && this.agent.exitCode === null && this.agent.signalCode === null
  }

  get smbRunning(): boolean {
    return this.smbd !== undefined && this.smbd.exitCode === null && this.smbd.signalCode === null
  }

  /** Samba's configuration for the NAS; every Samba process started for it names this file. */
  get smbConfig(): string {
    return this.file('smb/smb.conf')
  }

  static async create(options: NasNodeOptions): Promise<NasNode> {
    const why = realOverlayUnavailable()
    if (why) throw new Error(`cannot make a real overlay: ${why}`)
    const underlay = chooseUnderlay(options.pki.network)
    const dir = await mkdtemp(path.join(os.tmpdir(), 'orv-sim-nas-'))
    const node = new NasNode(
      underlay,
      options.pki.network.lighthouseIp,
      dir,
      options.nebula ?? 'nebula',
      options.log ?? (() => {}),
    )
    try {
      await node.makeNamespace()
      await node.writeConfig(options.pki)
      await node.writeSmbConfig()
      await node.serve(options.handler)
      await node.startSmb()
      await node.startAgent()
      return node
    } catch (err) {
      await node.dispose()
      throw err
    }
  }

  private async makeNamespace(): Promise<void> {
    const u = this.underlay
    const peer = u.hostDevice.replace(/^orvh/, 'orvn')
    await run('ip', ['netns', 'add', u.namespace])
    this.namespaceMade = true
    const steps: string[][] = [
      ['link', 'add', u.hostDevice, 'type', 'veth', 'peer', 'name', peer],
      ['link', 'set', peer, 'netns', u.namespace],
      ['addr', 'add', `${u.hostIp}/29`, 'dev', u.hostDevice],
      ['link', 'set', u.hostDevice, 'up'],
      ['-n', u.namespace, 'addr', 'add', `${u.nasIp}/29`, 'dev', peer],
      ['-n', u.namespace, 'link', 'set', peer, 'up'],
      ['-n', u.namespace, 'link', 'set', 'lo', 'up'],
    ]
    for (const step of steps) await run('ip', step)
    // The forwarder binds the overlay address before the agent's tun device carries it.
    await run('ip', ['netns', 'exec', u.namespace, 'sysctl', '-q', '-w', 'net.ipv4.ip_nonlocal_bind=1'])
  }

  private file(name: string): string {
    return path.join(this.dir, name)
  }

  private async writeConfig(pki: OverlayPki): Promise<void> {
    const nas = await pki.signNas()
    await run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'orvantis-nas', '-f', this.file('ssh_host_key')])
    await run('ssh-keygen', [
      '-q',
      '-t',
      'ed25519',
      '-N',
      '',
      '-C',
      'orvantis-simulator',
      '-f',
      this.file('ssh_user_key'),
    ])
    const hostKey = (await readFile(this.file('ssh_host_key.pub'), 'utf8')).trim().split(' ').slice(0, 2).join(' ')
    const userKey = (await readFile(this.file('ssh_user_key.pub'), 'utf8')).trim()
    // The console's host key is pinned: the simulator talks only to its own NAS node.
    await writeFile(this.file('known_hosts'), `[127.0.0.1]:${sshPort} ${hostKey}\n`)
    const u = this.underlay
    const config = nebulaYaml({
      comment: "The NAS's own agent: lighthouse of the overlay, in its namespace",
      ca: pki.caCert,
      cert: nas.cert,
      key: nas.key,
      disconnectInvalid: true,
      staticHosts: {},
      lighthouse: { serve: true, remoteOnly: u.network },
      listen: { host: '0.0.0.0', port: nasAgentPort },
      punch: false,
      tun: { dev: nasTunDevice, mtu: 1300 },
      sshd: { listen: `127.0.0.1:${sshPort}`, hostKey: this.file('ssh_host_key'), user: sshUser, userKey },
      inbound: [
        { port: 'any', proto: 'icmp', host: 'any' },
        { port: 80, proto: 'tcp', group: 'pc' },
        { port: smbPort, proto: 'tcp', group: 'pc' },
      ],
    })
    await writeFile(this.file('nas.yml'), config, { mode: 0o600 })
  }

  /**
   * Samba for the NAS alone: smbd listens on the overlay address only, keeps all its state in this
   * node's folder, and shares one folder that guests may read. No NetBIOS, no printers, no user shares.
   * The address goes with its prefix: Samba's scan of the interfaces passes over the agent's tun device
   * (point-to-point, without a peer address) and would find nothing to bind; given as address/prefix,
   * it is taken as written.
   */
  private async writeSmbConfig(): Promise<void> {
    const smb = this.file('smb')
    const share = path.join(smb, 'share')
    const folders = ['lock', 'state', 'cache', 'private', 'pid', 'ncalrpc', 'binddns', 'log']
    for (const folder of folders) await mkdir(path.join(smb, folder), { recursive: true })
    await mkdir(share, { recursive: true })
    await writeFile(path.join(share, smbShareFile), "A file on the Orvantis simulator's NAS.\n")
    // The guest account reads the share: it may pass through the node's folders, not list them.
    await chmod(this.dir, 0o711)
    await chmod(smb, 0o711)
    await chmod(share, 0o755)
    await chmod(path.join(share, smbShareFile), 0o644)
    const config = `# Samba of the simulator's NAS, in its network namespace
[global]
  server role = standalone server
  interfaces = ${this.overlayIp}/16
  bind interfaces only = yes
  smb ports = ${smbPort}
  disable netbios = yes
  server min protocol = SMB2
  map to guest = bad user
  guest account = nobody
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
  usershare path =
  lock directory = ${smb}/lock
  state directory = ${smb}/state
  cache directory = ${smb}/cache
  private dir = ${smb}/private
  pid directory = ${smb}/pid
  ncalrpc dir = ${smb}/ncalrpc
  binddns dir = ${smb}/binddns
  passdb backend = tdbsam:${smb}/private/passdb.tdb
  log file = ${smb}/log/smbd.log
  max log size = 1000

[${smbShare}]
  path = ${share}
  read only = yes
  guest ok = yes
  browseable = yes
`
    await writeFile(this.smbConfig, config)
  }

  private async serve(handler: http.RequestListener): Promise<void> {
    const socket = this.file('device.sock')
    const server = http.createServer(handler)
    server.keepAliveTimeout = 5000
    await new Promise<void>((resolve, reject) => {
      server.once('error', reject)
      server.listen(socket, () => resolve())
    })
    this.server = server
    const forwarder = spawn(
      'ip',
      [
        'netns',
        'exec',
        this.underlay.namespace,
        process.execPath,
        '--import',
        'tsx',
        path.join(simulatorRoot, 'src/ns_forward.ts'),
        this.overlayIp,
        '80',
        socket,
      ],
      { cwd: simulatorRoot, stdio: ['ignore', 'pipe', 'pipe'] },
    )
    this.forwarder = forwarder
    const keep: string[] = []
    const lines = outputLines(forwarder, keep)
    await waitForLine(forwarder, lines, keep, "the NAS's overlay listener", 20_000, (line) => line === 'ready')
  }

  /** Starts the NAS's agent (again); resolves once its tun device is up. */
  async startAgent(): Promise<void> {
    if (this.agentRunning) return
    const agent = spawn(
      'ip',
      ['netns', 'exec', this.underlay.namespace, this.nebula, '-config', this.file('nas.yml')],
      {
        stdio: ['ignore', 'pipe', 'pipe'],
      },
    )
    this.agent = agent
    const lines = outputLines(agent, this.agentLines)
    lines.on('line', (line: string) => this.log(`nas: ${line}`))
    await waitForLine(agent, lines, this.agentLines, "the NAS's nebula agent", 20_000, (line) =>
      line.includes('SSH server is listening'),
    )
  }

  /** Ends the NAS's agent, as a NAS that goes away mid-session. */
  async stopAgent(): Promise<void> {
    await endChild(this.agent)
  }

  /**
   * Starts smbd (again); resolves once it listens on the overlay address. Like the device service's
   * forwarder it may bind that address before the agent's tun device carries it, and its listener
   * outlives agent restarts.
   */
  async startSmb(): Promise<void> {
    if (this.smbRunning) return
    const smbd = spawn(
      'ip',
      [
        'netns',
        'exec',
        this.underlay.namespace,
        'smbd',
        '--foreground',
        '--debug-stdout',
        '--debuglevel=1',
        `--configfile=${this.smbConfig}`,
      ],
      // smbd makes a session of its own (it signals its whole process group when it ends): never
      // "--no-process-group", which would leave the simulator in that group.
      { stdio: ['ignore', 'pipe', 'pipe'] },
    )
    this.smbd = smbd
    const lines = outputLines(smbd, this.smbLines)
    lines.on('line', (line: string) => this.log(`smbd: ${line}`))
    const exited = new Promise<never>((_resolve, reject) => {
      smbd.once('exit', (code) => reject(new Error(`smbd ended with ${code}: ${this.smbLines.slice(-5).join(' | ')}`)))
    })
    exited.catch(() => undefined)
    // `ip netns exec` becomes smbd itself, so its pid shows the namespace's sockets.
    const deadline = Date.now() + 20_000
    while (!listensOn(smbd.pid!, this.overlayIp, smbPort)) {
      if (Date.now() > deadline) {
        await this.stopSmb()
        throw new Error(
          `smbd did not listen on ${this.overlayIp}:${smbPort} within 20 s: ${this.smbLines.slice(-5).join(' | ')}`,
        )
      }
      await Promise.race([exited, new Promise((r) => setTimeout(r, 100))])
    }
  }

  /**
   * Ends smbd and the RPC helpers it started on demand (samba-dcerpcd and its workers, which run in
   * sessions of their own); they are known by this node's configuration file on their command line.
   */
  async stopSmb(): Promise<void> {
    await endChild(this.smbd)
    const helpers = () => namespacePids(this.underlay.namespace).filter((pid) => commandLineHas(pid, this.smbConfig))
    for (const pid of helpers()) {
      try {
        process.kill(pid, 'SIGTERM')
      } catch {
        // already gone
      }
    }
    for (let tries = 0; helpers().length > 0; tries++) {
      if (tries === 50) {
        for (const pid of helpers()) {
          try {
            process.kill(pid, 'SIGKILL')
          } catch {
            // already gone
          }
        }
        break
      }
      await new Promise((r) => setTimeout(r, 100))
    }
  }

  /**
   * The agent's "print-tunnel" report for an overlay address, from its SSH debug console. The address
   * must be one the caller has checked (it goes to the console as one argument).
   */
  async printTunnel(vpnIp: string): Promise<string> {
    if (!/^\d{1,3}(\.\d{1,3}){3}$/.test(vpnIp)) throw new Error(`not an overlay address: ${vpnIp}`)
    const { stdout } = await run(
      'ip',
      [
        'netns',
        'exec',
        this.underlay.namespace,
        'ssh',
        '-p',
        String(sshPort),
        '-i',
        this.file('ssh_user_key'),
        '-o',
        'BatchMode=yes',
        '-o',
        'IdentitiesOnly=yes',
        '-o',
        'StrictHostKeyChecking=yes',
        '-o',
        `UserKnownHostsFile=${this.file('known_hosts')}`,
        '-o',
        'ConnectTimeout=5',
        '-o',
        'LogLevel=ERROR',
        '-F',
        '/dev/null',
        `${sshUser}@127.0.0.1`,
        'print-tunnel',
        vpnIp,
      ],
      { timeout: 10_000 },
    )
    return stdout.trim()
  }

  async dispose(): Promise<void> {
    if (this.disposed) return
    this.disposed = true
    await Promise.all([endChild(this.agent), endChild(this.forwarder), this.namespaceMade ? this.stopSmb() : undefined])
    if (this.namespaceMade) this.killNamespaceProcesses()
    if (this.server) {
      const server = this.server
      await new Promise<void>((resolve) => {
        server.close(() => resolve())
        server.closeAllConnections()
      })
    }
    // The host's end goes first (and takes its peer along); the namespace takes the NAS's tun device.
    // Left to the namespace's deletion alone, the pair would linger while the kernel cleans up.
    if (this.namespaceMade) {
      await run('ip', ['link', 'del', 'dev', this.underlay.hostDevice]).catch(() => undefined)
      await run('ip', ['netns', 'del', this.underlay.namespace]).catch(() => undefined)
    }
    await rm(this.dir, { recursive: true, force: true })
  }

  /** Whatever still runs in the namespace was started for the NAS; left there, it would keep it alive. */
  private killNamespaceProcesses(): void {
    for (const pid of namespacePids(this.underlay.namespace)) {
      try {
        process.kill(pid, 'SIGKILL')
      } catch {
        // already gone
      }
    }
  }

  /** For a process that is ending without waiting: kills, deletes the namespace and the files. */
  disposeSync(): void {
    if (this.disposed) return
    this.disposed = true
    for (const child of [this.agent, this.forwarder, this.smbd]) if (child?.exitCode === null) child.kill('SIGKILL')
    if (this.namespaceMade) {
      this.killNamespaceProcesses()
      spawnSync('ip', ['link', 'del', 'dev', this.underlay.hostDevice])
      spawnSync('ip', ['netns', 'del', this.underlay.namespace])
    }
    rmSync(this.dir, { recursive: true, force: true })
  }
}
