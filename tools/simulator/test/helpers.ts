// Starts a simulator on free loopback ports and talks to it over real HTTP.
import { type Simulator, startSimulator } from '../src/simulator.ts'

export interface Answer {
  status: number
  text: string
  json: any
  headers: Headers
}

export async function startTestSimulator(): Promise<Simulator> {
  return startSimulator({
    cloud: { port: 0 },
    relay: { port: 0 },
    overlay: { host: '127.0.0.1', port: 0 },
  })
}

export async function call(
  url: string,
  init: { method?: string; headers?: Record<string, string>; body?: unknown; timeoutMs?: number } = {},
): Promise<Answer> {
  const headers: Record<string, string> = { ...init.headers }
  let body: string | undefined
  if (init.body !== undefined) {
    body = typeof init.body === 'string' ? init.body : JSON.stringify(init.body)
    headers['content-type'] ??= 'application/json'
  }
  const res = await fetch(url, {
    method: init.method ?? (body === undefined ? 'GET' : 'POST'),
    headers,
    body,
    signal: AbortSignal.timeout(init.timeoutMs ?? 10_000),
  })
  const text = await res.text()
  let json: unknown
  try {
    json = JSON.parse(text)
  } catch {
    json = undefined
  }
  return { status: res.status, text, json, headers: res.headers }
}

/** Client of one running simulator: the cloud API, a device's relay API, the overlay and the control API. */
export function clientOf(sim: Simulator) {
  const member = sim.credentials.memberToken
  return {
    cloud: (path: string, init: Parameters<typeof call>[1] & { token?: string | null } = {}) => {
      const headers = { ...init.headers }
      const token = init.token === undefined ? member : init.token
      if (token !== null) headers['authorization'] = token
      return call(`${sim.cloudUrl}/hdc/api${path}`, { ...init, headers })
    },
    device: (uid: string, path: string, token: string | null, init: Parameters<typeof call>[1] = {}) =>
      call(`${sim.frpUrl(uid)}/api${path}`, {
        ...init,
        headers: { ...init.headers, ...(token === null ? {} : { token }) },
      }),
    overlay: (path: string, token: string | null, init: Parameters<typeof call>[1] = {}) =>
      call(`http://${sim.overlayIp}${path}`, {
        ...init,
        headers: { ...init.headers, ...(token === null ? {} : { token }) },
      }),
    control: (path: string, body?: unknown, method?: string) => call(`${sim.cloudUrl}/__sim${path}`, { body, method }),
  }
}

/** The demo devices by model label, and a device token that opens each online one. */
export async function demoDevices(sim: Simulator) {
  const c = clientOf(sim)
  const list = (await c.cloud('/member/device/self')).json.data.list as any[]
  const byLabel = (label: string) => {
    const d = list.find((x) => x.label === label)
    if (!d) throw new Error(`no demo device ${label}`)
    return d
  }
  const tokenFor = async (label: string): Promise<string> => {
    const d = byLabel(label)
    const answer = await c.cloud('/member/device/v2/token', { body: { mac: d.mac } })
    return answer.json.data.token as string
  }
  return { list, byLabel, tokenFor }
}
