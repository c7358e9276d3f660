// The overlay network's certificate authority: made with nebula-cert in a temporary folder when the
// simulator starts, it signs one host certificate per configuration download. Each client keeps its
// overlay address for the simulator's whole life.
import { execFile } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'
import { nebulaYaml } from './nebula_yaml.ts'

const run = promisify(execFile)

export interface OverlayNetwork {
  /** First two octets of the /16 overlay network. */
  prefix: [number, number]
  /** The NAS's (the lighthouse's) address inside it. */
  lighthouseIp: string
}

export const defaultNetwork: OverlayNetwork = { prefix: [10, 86], lighthouseIp: '10.86.0.1' }

/** The overlay network 10.<second>.0.0/16 with the NAS at 10.<second>.0.1. */
export function overlayNetwork(second: number): OverlayNetwork {
  if (!Number.isInteger(second) || second < 0 || second > 255)
    throw new Error(`overlay network 10.${second}.0.0/16 is not valid`)
  return { prefix: [10, second], lighthouseIp: `10.${second}.0.1` }
}

export interface SignedHost {
  ip: string
  cert: string
  key: string
}

export class OverlayPki {
  private readonly addresses = new Map<string, string>()
  private readonly taken = new Set<number>()
  private serial = 0

  private constructor(
    private readonly dir: string,
    private readonly nebulaCert: string,
    readonly network: OverlayNetwork,
    readonly caCert: string,
  ) {
    this.taken.add(this.hostIndex(network.lighthouseIp))
  }

  static async create(nebulaCert = 'nebula-cert', network = defaultNetwork): Promise<OverlayPki> {
    const dir = await mkdtemp(path.join(os.tmpdir(), 'orv-sim-pki-'))
    try {
      const [a, b] = network.prefix
      await run(nebulaCert, [
        'ca',
        '-name',
        'Orvantis simulator CA',
        '-duration',
        '8760h',
        '-ips',
        `${a}.${b}.0.0/16`,
        '-out-crt',
        path.join(dir, 'ca.crt'),
        '-out-key',
        path.join(dir, 'ca.key'),
      ])
      const caCert = await readFile(path.join(dir, 'ca.crt'), 'utf8')
      return new OverlayPki(dir, nebulaCert, network, caCert)
    } catch (err) {
      await rm(dir, { recursive: true, force: true })
      throw new Error(`cannot make the overlay CA with ${nebulaCert}: ${(err as Error).message}`)
    }
  }

  /** Removes the CA's folder and keys. */
  async dispose(): Promise<void> {
    await rm(this.dir, { recursive: true, force: true })
  }

  private hostIndex(ip: string): number {
    const [, , c, d] = ip.split('.').map(Number)
    return c * 256 + d
  }

  /** The client's overlay address: first choice from a hash of its id, so it is the same on every run. */
  addressOf(clientId: string): string {
    const known = this.addresses.get(clientId)
    if (known) return known
    const hash = createHash('sha256').update(clientId).digest()
    const span = 65534 - 256 // x.y.1.0 .. x.y.255.253: leaves x.y.0.* to the NAS side
    let index = 256 + (hash.readUInt32BE(0) % span)
    while (this.taken.has(index) || index % 256 === 0 || index % 256 === 255) {
      index = 256 + ((index - 256 + 1) % span)
    }
    this.taken.add(index)
    const [a, b] = this.network.prefix
    const ip = `${a}.${b}.${index >> 8}.${index & 255}`
    this.addresses.set(clientId, ip)
    return ip
  }

  /** Whether some client was given this overlay address. */
  isIssued(ip: string): boolean {
    for (const issued of this.addresses.values()) if (issued === ip) return true
    return false
  }

  /** Signs a fresh key pair for the client. `duration` is nebula-cert's form ("10s", "24h"). */
  async sign(clientId: string, duration?: string): Promise<SignedHost> {
    return this.signHost(clientId, this.addressOf(clientId), 'pc', duration)
  }

  /** The NAS's own certificate: the lighthouse address, group "nas". */
  signNas(): Promise<SignedHost> {
    return this.signHost('orvantis-nas', this.network.lighthouseIp, 'nas')
  }

  private async signHost(name: string, ip: string, group: string, duration?: string): Promise<SignedHost> {
    const base = path.join(this.dir, `host-${++this.serial}`)
    const args = [
      'sign',
      '-ca-crt',
      path.join(this.dir, 'ca.crt'),
      '-ca-key',
      path.join(this.dir, 'ca.key'),
      // "-name=" keeps a client id that starts with a dash from being read as a flag.
      `-name=${name}`,
      '-ip',
      `${ip}/16`,
      '-groups',
      group,
      '-out-crt',
      `${base}.crt`,
      '-out-key',
      `${base}.key`,
    ]
    if (duration) args.push('-duration', duration)
    try {
      await run(this.nebulaCert, args)
      const [cert, key] = await Promise.all([readFile(`${base}.crt`, 'utf8'), readFile(`${base}.key`, 'utf8')])
      return { ip, cert, key }
    } finally {
      await Promise.all([rm(`${base}.crt`, { force: true }), rm(`${base}.key`, { force: true })])
    }
  }
}

export interface AgentSettings {
  /** Where the lighthouse (the NAS's agent) listens, host:port. */
  lighthouse: string
  listenHost: string
  listenPort: number
  tunDevice: string
  /** Seconds between the agent's updates to the lighthouse. */
  lighthouseInterval?: number
  /** When set, the only local network the agent reports to the lighthouse (CIDR). */
  reportOnly?: string
  /** Seconds between the agent's checks of a quiet tunnel; Nebula's own when absent or 0. */
  tunnelCheckSeconds?: number
}

/** The agent's whole configuration for one client. */
export function nebulaConfig(pki: OverlayPki, host: SignedHost, agent: AgentSettings): string {
  const lighthouseIp = pki.network.lighthouseIp
  return nebulaYaml({
    comment: `Overlay configuration issued by the Orvantis simulator for ${host.ip}`,
    ca: pki.caCert,
    cert: host.cert,
    key: host.key,
    staticHosts: { [lighthouseIp]: [agent.lighthouse] },
    lighthouse: {
      serve: false,
      interval: agent.lighthouseInterval ?? 60,
      hosts: [lighthouseIp],
      localOnly: agent.reportOnly,
    },
    listen: { host: agent.listenHost, port: agent.listenPort },
    punch: true,
    tun: { dev: agent.tunDevice, mtu: 1300, queue: { txQueue: 500 } },
    tunnelCheckSeconds: agent.tunnelCheckSeconds,
    conntrack: { tcp: '12m', udp: '3m', other: '10m' },
    inbound: [
      { port: 'any', proto: 'icmp', host: 'any' },
      { port: 'any', proto: 'any', cidr: `${lighthouseIp}/32` },
    ],
  })
}
