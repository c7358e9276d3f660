// What tests can steer: rules that replace or delay the replies of chosen requests, and the log of
// the requests that arrived.
import type { Reply } from './http.ts'

export type Service = 'cloud' | 'relay' | 'overlay'

export interface Rule {
  /** Which listener: the cloud, the relay (device service) or the overlay stand-in. Any when absent. */
  service?: Service
  method?: string
  /** Path as the service sees it, without the query: "/hdc/api/user/info", "/api/samba/info", "/ping". */
  path: string
  /** Relay only: the device (its deviceUid) the rule is for. Any when absent. */
  device?: string
  /** How many matching requests the rule applies to; every one when absent. */
  times?: number

  /** Wait this long before answering (the answer is the normal one unless something below replaces it). */
  delayMs?: number
  /** Never answer; the connection stays open until a reset or the simulator stops. */
  stall?: boolean
  /** Answer with this HTTP status (with `body`/`rawBody`, or an empty body). */
  status?: number
  /** Answer with this JSON body. */
  body?: unknown
  /** Answer with exactly this text (e.g. "" for an empty body). */
  rawBody?: string
  /** Answer with a failure envelope carrying this code and the members below that are given. */
  code?: number
  message?: unknown
  msg?: unknown
  error?: unknown
  data?: unknown
  /** Normal answer, with these members removed from its payload ("a.b", "list.*.label"). */
  omit?: string[]
}

export interface RequestRecord {
  seq: number
  time: string
  service: Service
  device?: string
  method: string
  path: string
  query: Record<string, string>
  headers: Record<string, string>
  body: string
  json?: unknown
  status?: number
}

const ruleKeys = new Set([
  'service',
  'method',
  'path',
  'device',
  'times',
  'delayMs',
  'stall',
  'status',
  'body',
  'rawBody',
  'code',
  'message',
  'msg',
  'error',
  'data',
  'omit',
])

/** Checks a rule handed in by a test; returns an error text for a malformed one. */
export function validateRule(value: unknown): string | undefined {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return 'a rule must be an object'
  const rule = value as Record<string, unknown>
  for (const key of Object.keys(rule)) if (!ruleKeys.has(key)) return `unknown rule member "${key}"`
  if (typeof rule.path !== 'string' || !rule.path.startsWith('/')) return 'rule.path must be a path starting with /'
  if (rule.service !== undefined && !['cloud', 'relay', 'overlay'].includes(rule.service as string)) {
    return 'rule.service must be cloud, relay or overlay'
  }
  const isCount = (v: unknown) => v === undefined || (Number.isInteger(v) && (v as number) >= 0)
  if (!isCount(rule.times)) return 'rule.times must be a non-negative integer'
  if (!isCount(rule.delayMs) || (rule.delayMs as number) > 600_000) return 'rule.delayMs must be 0..600000'
  if (
    rule.status !== undefined &&
    !(Number.isInteger(rule.status) && (rule.status as number) >= 200 && (rule.status as number) <= 599)
  ) {
    return 'rule.status must be an HTTP status 200..599'
  }
  if (rule.code !== undefined && typeof rule.code !== 'number') return 'rule.code must be a number'
  if (rule.rawBody !== undefined && typeof rule.rawBody !== 'string') return 'rule.rawBody must be text'
  if (rule.omit !== undefined && !(Array.isArray(rule.omit) && rule.omit.every((p) => typeof p === 'string'))) {
    return 'rule.omit must be a list of member paths'
  }
  return undefined
}

export class Scenario {
  private rules: Rule[] = []

  add(rules: Rule[]): void {
    this.rules.push(...rules.map((r) => ({ ...r })))
  }

  clear(): void {
    this.rules = []
  }

  get count(): number {
    return this.rules.length
  }

  /** The first rule that matches the request and has uses left; its use is counted. */
  take(service: Service, method: string, path: string, device?: string): Rule | undefined {
    const rule = this.rules.find(
      (r) =>
        (r.times === undefined || r.times > 0) &&
        r.path === path &&
        (r.service === undefined || r.service === service) &&
        (r.method === undefined ? method !== 'OPTIONS' : r.method.toUpperCase() === method) &&
        (r.device === undefined || r.device === device),
    )
    if (rule?.times !== undefined) rule.times -= 1
    return rule
  }
}

/** Whether the rule replaces the answer entirely (rather than delaying or trimming the normal one). */
export function replacesAnswer(rule: Rule): boolean {
  return rule.status !== undefined || rule.body !== undefined || rule.rawBody !== undefined || rule.code !== undefined
}

export function ruleReply(rule: Rule): Reply {
  const status = rule.status ?? 200
  if (rule.rawBody !== undefined) return { status, text: rule.rawBody, contentType: 'application/json; charset=utf-8' }
  if (rule.body !== undefined) return { status, json: rule.body }
  if (rule.code !== undefined) {
    const envelope: Record<string, unknown> = { code: rule.code, data: rule.data ?? null }
    for (const key of ['message', 'msg', 'error'] as const) if (rule[key] !== undefined) envelope[key] = rule[key]
    return { status, json: envelope }
  }
  return { status, text: '' }
}

/** Removes members from a reply's payload: the envelope's `data` when there is one, else the body. */
export function omitMembers(reply: Reply, paths: readonly string[]): Reply {
  if (!('json' in reply)) return reply
  const body = structuredClone(reply.json) as Record<string, unknown>
  const isEnvelope = body !== null && typeof body === 'object' && 'code' in body && 'data' in body
  const root = isEnvelope ? body.data : body
  for (const path of paths) removePath(root, path.split('.'))
  return { ...reply, json: body }
}

function removePath(node: unknown, segments: string[]): void {
  if (node === null || typeof node !== 'object') return
  const [head, ...rest] = segments
  const obj = node as Record<string, unknown>
  const keys = head === '*' ? Object.keys(obj) : [head]
  for (const key of keys) {
    if (rest.length === 0) {
      if (Array.isArray(obj)) continue // never punch holes into lists
      delete obj[key]
    } else {
      removePath(obj[key], rest)
    }
  }
}

export class RequestLog {
  private records: RequestRecord[] = []
  private seq = 0
  private static readonly limit = 2000

  add(record: Omit<RequestRecord, 'seq' | 'time'>): RequestRecord {
    const full = { seq: ++this.seq, time: new Date().toISOString(), ...record }
    this.records.push(full)
    if (this.records.length > RequestLog.limit) this.records.shift()
    return full
  }

  list(filter: { service?: string; path?: string; since?: number }): RequestRecord[] {
    return this.records.filter(
      (r) =>
        (filter.service === undefined || r.service === filter.service) &&
        (filter.path === undefined || r.path === filter.path) &&
        (filter.since === undefined || r.seq > filter.since),
    )
  }

  clear(): void {
    this.records = []
  }
}
