// Small HTTP plumbing shared by the simulated services: replies as values, body reading, CORS, and
// listeners that can be closed with their open connections.
import http from 'node:http'
import type { AddressInfo } from 'node:net'

/** A reply a handler hands back; the server writes it (after scenario rules had their say). */
export type Reply =
  | { status: number; json: unknown; headers?: Record<string, string> }
  | { status: number; text: string; contentType?: string; headers?: Record<string, string> }

export function jsonReply(json: unknown, status = 200): Reply {
  return { status, json }
}

export function textReply(text: string, status = 200, contentType = 'text/plain; charset=utf-8'): Reply {
  return { status, text, contentType }
}

export class BodyError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message)
  }
}

const maxBodyBytes = 1 << 20

export async function readBody(req: http.IncomingMessage): Promise<string> {
  const chunks: Buffer[] = []
  let size = 0
  for await (const chunk of req) {
    size += (chunk as Buffer).length
    if (size > maxBodyBytes) throw new BodyError(413, 'request body too large')
    chunks.push(chunk as Buffer)
  }
  return Buffer.concat(chunks).toString('utf8')
}

/** Parses a JSON request body; an empty body is an empty object, anything but an object is refused. */
export function parseJsonObject(text: string): Record<string, unknown> {
  if (text.trim() === '') return {}
  let value: unknown
  try {
    value = JSON.parse(text)
  } catch {
    throw new BodyError(400, 'request body is not valid JSON')
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new BodyError(400, 'request body must be a JSON object')
  }
  return value as Record<string, unknown>
}

export function writeReply(res: http.ServerResponse, reply: Reply): void {
  if (res.headersSent || res.destroyed) return
  for (const [name, value] of Object.entries(reply.headers ?? {})) res.setHeader(name, value)
  if ('json' in reply) {
    const body = JSON.stringify(reply.json)
    res.writeHead(reply.status, { 'Content-Type': 'application/json; charset=utf-8' })
    res.end(body)
  } else {
    res.writeHead(reply.status, { 'Content-Type': reply.contentType ?? 'text/plain; charset=utf-8' })
    res.end(reply.text)
  }
}

// The page origins of the program: the desktop window's own scheme, the browser host on a
// *.localhost name, and loopback addresses (the Vite dev server). Anything else gets no CORS grant.
const defaultOriginPatterns = [
  /^orvantis:\/\/[a-z0-9.-]*$/i,
  /^https?:\/\/([a-z0-9-]+\.)*localhost(:\d{1,5})?$/i,
  /^https?:\/\/127(\.\d{1,3}){3}(:\d{1,5})?$/,
  /^https?:\/\/\[::1\](:\d{1,5})?$/,
]

export function makeOriginCheck(extraOrigins: readonly string[]): (origin: string) => boolean {
  const extra = new Set(extraOrigins.map((o) => o.toLowerCase()))
  return (origin) => extra.has(origin.toLowerCase()) || defaultOriginPatterns.some((p) => p.test(origin))
}

/** Adds CORS headers for an allowed page origin; answers true when the request was a preflight. */
export function applyCors(
  req: http.IncomingMessage,
  res: http.ServerResponse,
  originAllowed: (origin: string) => boolean,
): boolean {
  const origin = req.headers.origin
  res.setHeader('Vary', 'Origin')
  if (origin && originAllowed(origin)) {
    res.setHeader('Access-Control-Allow-Origin', origin)
    res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS')
    res.setHeader('Access-Control-Allow-Headers', 'Authorization, token, Content-Type')
    res.setHeader('Access-Control-Max-Age', '600')
  }
  return req.method === 'OPTIONS' && req.headers['access-control-request-method'] !== undefined
}

export interface Listener {
  server: http.Server
  host: string
  port: number
  close(): Promise<void>
}

export async function listen(
  host: string,
  port: number,
  handler: (req: http.IncomingMessage, res: http.ServerResponse) => void,
): Promise<Listener> {
  const server = http.createServer(handler)
  server.keepAliveTimeout = 5000
  await new Promise<void>((resolve, reject) => {
    const onError = (err: Error) => reject(err)
    server.once('error', onError)
    server.listen({ host, port, exclusive: true }, () => {
      server.off('error', onError)
      resolve()
    })
  })
  const address = server.address() as AddressInfo
  return {
    server,
    host,
    port: address.port,
    close: () =>
      new Promise<void>((resolve) => {
        server.close(() => resolve())
        server.closeAllConnections()
      }),
  }
}

/** host:port as it appears in a URL (IPv6 literals in brackets). */
export function hostPort(host: string, port: number): string {
  return `${host.includes(':') ? `[${host}]` : host}:${port}`
}

export function isLoopbackHost(host: string): boolean {
  if (host === 'localhost' || host === '::1') return true
  const parts = host.split('.')
  return parts.length === 4 && parts[0] === '127' && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)
}
