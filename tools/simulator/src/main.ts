// Command line: starts the simulator on loopback, prints where it listens and the demo sign-in, and
// stops cleanly (temporary files removed) on SIGINT, SIGTERM or SIGHUP.
import { parseArgs } from 'node:util'
import { type Endpoint, type Simulator, defaultPorts, startSimulator } from './simulator.ts'

const usage = `usage: simulator [options]
  --cloud-host H     cloud service host (default 127.0.0.1)
  --cloud-port N     cloud service port (default ${defaultPorts.cloud}; 0 picks a free one)
  --relay-host H     device relay host (default 127.0.0.1)
  --relay-port N     device relay port (default ${defaultPorts.relay})
  --overlay-host H   the NAS's overlay address (default 127.0.0.2 on port 80 when root,
                     else 127.0.0.1 on --overlay-port)
  --overlay-port N   port of the overlay address (default 80 as root, else ${defaultPorts.overlay})
  --lighthouse A     lighthouse host:port written into issued configurations (default 127.0.0.1:4242)
  --nebula-cert P    the nebula-cert program (default: nebula-cert on PATH)
  --real-overlay     the NAS as a real nebula node in a network namespace of its own (root and
                     /dev/net/tun needed); --lighthouse and --overlay-* are then not used
  --nebula P         the NAS node's agent program (default: nebula on PATH)
  --tun-dev NAME     tun device name written into issued configurations (default orvnet0)
  --overlay-net N    the overlay network 10.N.0.0/16 (default 86)
  --allow-origin O   a further page origin allowed by CORS (repeatable)
  --sms-code C       the demo SMS code (default 123456)
  --password P       the demo account's password (default Demo2024)
  --task-polls N     status queries before a folder-creation task ends (default 3)
  --cert-duration D  how long issued certificates are valid, a nebula-cert duration such as "5m"
                     (default: the CA's remaining life); the setting certDuration, kept over resets
  --log              print one line per request
  --json             print the addresses and the demo sign-in as one JSON line
  --help`

function port(value: string | undefined, name: string): number | undefined {
  if (value === undefined) return undefined
  const n = Number(value)
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`${name} must be a port number, not "${value}"`)
  return n
}

function endpoint(host: string | undefined, portValue: string | undefined, name: string): Endpoint | undefined {
  const p = port(portValue, name)
  return host === undefined && p === undefined ? undefined : { host, port: p }
}

async function main(): Promise<number> {
  const { values } = parseArgs({
    options: {
      'cloud-host': { type: 'string' },
      'cloud-port': { type: 'string' },
      'relay-host': { type: 'string' },
      'relay-port': { type: 'string' },
      'overlay-host': { type: 'string' },
      'overlay-port': { type: 'string' },
      lighthouse: { type: 'string' },
      'nebula-cert': { type: 'string' },
      'real-overlay': { type: 'boolean' },
      nebula: { type: 'string' },
      'tun-dev': { type: 'string' },
      'overlay-net': { type: 'string' },
      'allow-origin': { type: 'string', multiple: true },
      'sms-code': { type: 'string' },
      password: { type: 'string' },
      'task-polls': { type: 'string' },
      'cert-duration': { type: 'string' },
      log: { type: 'boolean' },
      json: { type: 'boolean' },
      help: { type: 'boolean' },
    },
  })
  if (values.help) {
    console.log(usage)
    return 0
  }
  const taskPolls = values['task-polls'] === undefined ? undefined : Number(values['task-polls'])
  const sim: Simulator = await startSimulator({
    cloud: endpoint(values['cloud-host'], values['cloud-port'], '--cloud-port'),
    relay: endpoint(values['relay-host'], values['relay-port'], '--relay-port'),
    overlay: endpoint(values['overlay-host'], values['overlay-port'], '--overlay-port'),
    lighthouse: values.lighthouse,
    nebulaCert: values['nebula-cert'],
    realOverlay: values['real-overlay'] ? { nebula: values.nebula } : undefined,
    tunDevice: values['tun-dev'],
    overlayNetwork: values['overlay-net'] === undefined ? undefined : Number(values['overlay-net']),
    allowOrigins: values['allow-origin'],
    credentials: {
      ...(values['sms-code'] !== undefined && { smsCode: values['sms-code'] }),
      ...(values.password !== undefined && { password: values.password }),
    },
    settings: {
      ...(taskPolls !== undefined && { taskPolls }),
      ...(values['cert-duration'] !== undefined && { certDuration: values['cert-duration'] }),
    },
    logRequest: values.log ? (line) => console.log(line) : undefined,
  })

  // The signals are taken before anything is printed: whoever reads the addresses may stop us at once,
  // and a signal without a handler would end the process with its temporary files left behind.
  let stopping = false
  const stopped = new Promise<void>((resolve) => {
    const onSignal = () => {
      if (stopping) return
      stopping = true
      void sim.stop().then(resolve)
    }
    process.on('SIGINT', onSignal)
    process.on('SIGTERM', onSignal)
    process.on('SIGHUP', onSignal)
  })

  const c = sim.credentials
  if (values.json) {
    console.log(
      JSON.stringify({
        cloud: sim.cloudUrl,
        relay: sim.relayUrl,
        overlayIp: sim.overlayIp,
        overlayUrl: sim.overlayUrl,
        ...(sim.nas && { nas: { ...sim.nas.underlay, overlayIp: sim.nas.overlayIp, tunDevice: sim.tunDevice } }),
        demo: { mobile: c.mobile, smsCode: c.smsCode, account: c.mobile, email: c.email, password: c.password },
      }),
    )
  } else {
    console.log(`orvantis simulator
  cloud service   ${sim.cloudUrl}/hdc/api   (control: ${sim.cloudUrl}/__sim/)
  device relay    ${sim.relayUrl}/d/<deviceUid>/api
  NAS overlay     ${sim.overlayUrl}   (overlay IP ${sim.overlayIp})${sim.overlayFallback ? `\n                  ${sim.overlayFallback}` : ''}${
    sim.nas
      ? `\n  NAS node        real nebula lighthouse at ${sim.nas.underlay.nasIp}:4242 in namespace ${sim.nas.underlay.namespace}`
      : ''
  }
demo sign-in
  mobile ${c.mobile} (中国 +86), SMS code ${c.smsCode}
  account ${c.mobile} or ${c.email}, password ${c.password}
demo devices`)
    for (const d of sim.state.devices) {
      const flags = [d.isOnline ? 'online' : 'offline', d.isOwner ? 'owner' : 'shared'].join(', ')
      console.log(`  ${d.label.padEnd(11)} ${d.name} (${flags})`)
    }
    console.log('ready')
  }

  await stopped
  return 0
}

main().then(
  (code) => process.exit(code),
  (err: Error) => {
    console.error(`simulator: ${err.message}`)
    process.exit(1)
  },
)
