// A real HTTP server on 127.0.0.1 for the client tests. Each path answers as the test says; every
// request is recorded. CORS is open because the pages call the services from their own origin.
import { createServer, type IncomingHttpHeaders, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'

export interface Reply {
  status?: number
  /** Sent as is when a string, as JSON otherwise; nothing when absent. */
  body?: unknown
  /** Never answer (until the server closes). */
  stall?: boolean
  /** Answer only once this settles: replies that overtake each other. */
  hold?: Promise<void>
}

export interface Recorded {
  method: string
  url: string
  headers: IncomingHttpHeaders
  body: string
}

export interface Loopback {
  origin: string
  requests: Recorded[]
  answer(path: string, reply: Reply): void
  close(): Promise<void>
}

export async function startLoopback(): Promise<Loopback> {
  const replies = new Map<string, Reply>()
  const requests: Recorded[] = []
  const cors = (res: ServerResponse) => {
    res.setHeader('Access-Control-Allow-Origin', '*')
    res.setHeader('Access-Control-Allow-Headers', 'authorization, token, content-type')
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST')
  }
  const server: Server = createServer((req, res) => {
    cors(res)
    if (req.method === 'OPTIONS') {
      res.writeHead(204).end()
      return
    }
    const chunks: Buffer[] = []
    req.on('data', (c: Buffer) => chunks.push(c))
    req.on('end', async () => {
      requests.push({
        method: req.method ?? '',
        url: req.url ?? '',
        headers: req.headers,
        body: Buffer.concat(chunks).toString(),
      })
      const path = new URL(req.url ?? '/', 'http://x').pathname
      const reply = replies.get(path) ?? { status: 404, body: 'no such path' }
      if (reply.stall) return
      if (reply.hold) await reply.hold
      const text =
        reply.body === undefined ? '' : typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body)
      res.writeHead(reply.status ?? 200, { 'Content-Type': 'application/json' }).end(text)
    })
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    answer: (path, reply) => replies.set(path, reply),
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections()
        server.close(() => resolve())
      }),
  }
}

/** An origin on which nothing listens: a port just released by a server of our own. */
export async function deadOrigin(): Promise<string> {
  const server = createServer()
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  await new Promise<void>((resolve) => server.close(() => resolve()))
  return `http://127.0.0.1:${port}`
}
