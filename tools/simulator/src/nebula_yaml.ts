// The one template of a Nebula node's configuration, for both ends of the simulated overlay: the
// client's file that the cloud hands out and the NAS's own lighthouse. Each caller names only what
// its node differs in; the sections and their order are the same for every node.

export interface FirewallRule {
  port: string | number
  proto: string
  /** Exactly one of these says whom the rule admits. */
  host?: string
  group?: string
  cidr?: string
}

export interface NebulaNode {
  /** The first line, after "# ". */
  comment: string
  ca: string
  cert: string
  key: string
  /** Closes tunnels whose peer certificate has expired. */
  disconnectInvalid?: boolean
  /**
   * Seconds between the agent's checks of a quiet tunnel; a tunnel whose test packet stays unanswered
   * for twice that is closed. Nebula's own timers (5 s, then 10 s) when absent.
   */
  tunnelCheckSeconds?: number
  /** Overlay address → its underlay addresses (host:port); none for a node that only listens. */
  staticHosts: Record<string, string[]>
  lighthouse:
    | {
        serve: true
        /** The one underlay network whose addresses peers may report (CIDR). */
        remoteOnly: string
      }
    | {
        serve: false
        interval: number
        hosts: string[]
        /** When set, the only local network the node reports to the lighthouse (CIDR). */
        localOnly?: string
      }
  listen: { host: string; port: number }
  punch: boolean
  tun: {
    dev: string
    mtu: number
    /** Broadcast and multicast kept, and the queue's length; left to Nebula's defaults when absent. */
    queue?: { txQueue: number }
  }
  sshd?: { listen: string; hostKey: string; user: string; userKey: string }
  /** Connection tracking's time-outs (TCP, UDP, others), Nebula's defaults when absent. */
  conntrack?: { tcp: string; udp: string; other: string }
  inbound: FirewallRule[]
}

/** PEM text indented as a YAML block scalar's lines. */
export function pemBlock(text: string, indent: string): string {
  return text
    .trimEnd()
    .split('\n')
    .map((line) => indent + line)
    .join('\n')
}

/** An allow list that admits `network` and nothing else. */
function onlyNetwork(name: string, network: string): string {
  return `  ${name}:\n    "0.0.0.0/0": false\n    "::/0": false\n    "${network}": true\n`
}

function staticHostMap(hosts: Record<string, string[]>): string {
  const entries = Object.entries(hosts)
  if (entries.length === 0) return 'static_host_map: {}\n'
  const lines = entries.map(([ip, remotes]) => `  "${ip}": [${remotes.map((r) => `"${r}"`).join(', ')}]\n`)
  return `static_host_map:\n${lines.join('')}`
}

function lighthouse(settings: NebulaNode['lighthouse']): string {
  if (settings.serve)
    return `lighthouse:\n  am_lighthouse: true\n${onlyNetwork('remote_allow_list', settings.remoteOnly)}`
  const hosts = settings.hosts.map((ip) => `    - "${ip}"\n`).join('')
  const local = settings.localOnly ? onlyNetwork('local_allow_list', settings.localOnly) : ''
  return `lighthouse:\n  am_lighthouse: false\n  interval: ${settings.interval}\n  hosts:\n${hosts}${local}`
}

function tun(settings: NebulaNode['tun']): string {
  const queue = settings.queue
    ? `  drop_local_broadcast: false\n  drop_multicast: false\n  tx_queue: ${settings.queue.txQueue}\n`
    : ''
  return `tun:\n  disabled: false\n  dev: ${settings.dev}\n${queue}  mtu: ${settings.mtu}\n`
}

function timers(seconds: number | undefined): string {
  if (!seconds) return ''
  return `timers:\n  connection_alive_interval: ${seconds}\n  pending_deletion_interval: ${2 * seconds}\n`
}

function sshd(settings: NebulaNode['sshd']): string {
  if (!settings) return ''
  return `sshd:
  enabled: true
  listen: ${settings.listen}
  host_key: ${settings.hostKey}
  authorized_users:
    - user: ${settings.user}
      keys:
        - "${settings.userKey}"
`
}

function rule(r: FirewallRule): string {
  const whom =
    r.host !== undefined ? `host: ${r.host}` : r.group !== undefined ? `group: ${r.group}` : `cidr: ${r.cidr}`
  return `    - port: ${r.port}\n      proto: ${r.proto}\n      ${whom}\n`
}

function firewall(node: NebulaNode): string {
  const conntrack = node.conntrack
    ? `  conntrack:\n    tcp_timeout: ${node.conntrack.tcp}\n    udp_timeout: ${node.conntrack.udp}\n    default_timeout: ${node.conntrack.other}\n`
    : ''
  const outbound = rule({ port: 'any', proto: 'any', host: 'any' })
  return `firewall:\n${conntrack}  outbound:\n${outbound}  inbound:\n${node.inbound.map(rule).join('')}`
}

/** The node's whole configuration file. */
export function nebulaYaml(node: NebulaNode): string {
  const disconnect = node.disconnectInvalid
    ? "  # Tunnels whose peer certificate has expired are closed, as on the product's NAS.\n  disconnect_invalid: true\n"
    : ''
  return `# ${node.comment}
pki:
  ca: |
${pemBlock(node.ca, '    ')}
  cert: |
${pemBlock(node.cert, '    ')}
  key: |
${pemBlock(node.key, '    ')}
${disconnect}${staticHostMap(node.staticHosts)}${lighthouse(node.lighthouse)}listen:
  host: ${node.listen.host}
  port: ${node.listen.port}
punchy:
  punch: ${node.punch}
${tun(node.tun)}${timers(node.tunnelCheckSeconds)}${sshd(node.sshd)}logging:
  level: info
  format: text
${firewall(node)}`
}
