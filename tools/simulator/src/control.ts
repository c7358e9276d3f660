// The control API under "/__sim" on the cloud listener: for tests and scripts on this machine, never
// for pages (no CORS, JSON only).
import type http from 'node:http'
import { BodyError, jsonReply, parseJsonObject, readBody, writeReply } from './http.ts'
import type { NasNode } from './nas_node.ts'
import { type RequestLog, type Rule, type Scenario, validateRule } from './scenario.ts'
import { type SimState, validateSettings } from './state.ts'

/** What the control API reads and changes: the running simulator's parts. */
export interface ControlTarget {
  state: SimState
  scenario: Scenario
  requests: RequestLog
  /** The NAS node of a real overlay, when there is one (read at each request). */
  nas(): NasNode | undefined
  info(): unknown
  nasInfo(): unknown
  reset(): void
}

export async function handleControl(
  target: ControlTarget,
  req: http.IncomingMessage,
  res: http.ServerResponse,
  url: URL,
): Promise<void> {
  const { state, scenario, requests } = target
  const nas = target.nas()
  const path = url.pathname
  const method = req.method ?? 'GET'
  const send = (status: number, json: unknown) => writeReply(res, jsonReply(json, status))
  try {
    let body: Record<string, unknown> = {}
    if (method === 'POST') {
      if (!/^application\/json\b/i.test(req.headers['content-type'] ?? '')) return send(415, { error: 'send JSON' })
      body = parseJsonObject(await readBody(req))
    }
    switch (`${method} ${path}`) {
      case 'GET /__sim/info':
        return send(200, target.info())
      case 'GET /__sim/state':
        return send(200, state.snapshot())
      case 'GET /__sim/requests': {
        const since = url.searchParams.get('since')
        return send(200, {
          requests: requests.list({
            service: url.searchParams.get('service') ?? undefined,
            path: url.searchParams.get('path') ?? undefined,
            since: since === null ? undefined : Number(since),
          }),
        })
      }
      case 'DELETE /__sim/requests':
        requests.clear()
        return send(200, { ok: true })
      case 'POST /__sim/reset':
        target.reset()
        return send(200, { ok: true })
      case 'POST /__sim/nas/stop':
      case 'POST /__sim/nas/start':
        if (!nas) return send(409, { error: 'no real overlay: the NAS has no agent to stop or start' })
        if (path.endsWith('/stop')) await nas.stopAgent()
        else await nas.startAgent()
        return send(200, { nas: target.nasInfo() })
      case 'POST /__sim/nas/smb/stop':
      case 'POST /__sim/nas/smb/start':
        if (!nas) return send(409, { error: 'no real overlay: the NAS has no SMB server to stop or start' })
        if (path.endsWith('/stop')) await nas.stopSmb()
        else await nas.startSmb()
        return send(200, { nas: target.nasInfo() })
      case 'POST /__sim/sessions/expire':
        state.sessions.clear()
        return send(200, { ok: true })
      case 'POST /__sim/scenario': {
        const rules = body.rules ?? []
        if (!Array.isArray(rules)) return send(400, { error: 'rules must be a list' })
        for (const rule of rules) {
          const error = validateRule(rule)
          if (error) return send(400, { error })
        }
        if (body.settings !== undefined) {
          const error = validateSettings(body.settings)
          if (error) return send(400, { error })
        }
        if (body.replace === true) scenario.clear()
        scenario.add(rules as Rule[])
        Object.assign(state.settings, body.settings ?? {})
        return send(200, { rules: scenario.count, settings: state.settings })
      }
      default:
        return send(404, { error: `no control endpoint ${method} ${path}` })
    }
  } catch (err) {
    if (err instanceof BodyError) return send(err.status, { error: err.message })
    throw err
  }
}
