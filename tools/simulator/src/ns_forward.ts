// Runs inside the NAS node's network namespace: accepts TCP connections on the NAS's overlay address
// and carries each one, byte for byte, to the simulator's device service on a Unix socket (a path in
// the file system, which every namespace can reach). Prints "ready" once it listens.
import net from 'node:net'

const [host, portText, socketPath] = process.argv.slice(2)
const port = Number(portText)
if (!host || !Number.isInteger(port) || !socketPath) {
  console.error('usage: ns_forward HOST PORT SOCKET')
  process.exit(2)
}

const server = net.createServer((client) => {
  const upstream = net.connect(socketPath)
  const close = () => {
    client.destroy()
    upstream.destroy()
  }
  client.on('error', close)
  upstream.on('error', close)
  client.pipe(upstream).pipe(client)
})
server.on('error', (err) => {
  console.error(`ns_forward: ${err.message}`)
  process.exit(1)
})
// The overlay address appears only once the NAS's agent has made its tun device; the namespace allows
// binding before that (ip_nonlocal_bind), so the listener outlives agent restarts.
server.listen({ host, port }, () => console.log('ready'))
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'] as const) process.on(signal, () => process.exit(0))
