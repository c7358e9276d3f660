// How long the overlay certificate that Start read stays valid, in the console's words.

const hourMs = 3600 * 1000
const dayMs = 24 * hourMs
/** Below this much time left the console warns. */
export const certificateWarningMs = 7 * dayMs

// The host writes points in time as RFC 3339 ("2026-03-01T08:00:00+08:00", "…Z", with an optional
// fraction); anything else is not read, rather than guessed at by the engine's looser date parser.
const rfc3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/

/** Milliseconds since the epoch, or undefined for a text that is not an RFC 3339 point in time. */
export function parseHostTime(text: unknown): number | undefined {
  if (typeof text !== 'string' || !rfc3339.test(text)) return undefined
  const ms = Date.parse(text)
  return Number.isNaN(ms) ? undefined : ms
}

const two = (n: number) => String(n).padStart(2, '0')

/** "YYYY-MM-DD HH:mm" in local time. */
export function localMinute(ms: number): string {
  const d = new Date(ms)
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`
}

/** "YYYY-MM-DD HH:mm:ss" in local time. */
export function localSecond(ms: number): string {
  return `${localMinute(ms)}:${two(new Date(ms).getSeconds())}`
}

export interface CertificateLife {
  /** "证书有效期至：YYYY-MM-DD HH:mm". */
  until: string
  /** "（剩余 n 天）" or "（剩余 n 小时）" when little is left; empty otherwise. */
  remaining: string
  /** Whether the line needs the warning colour: little or nothing left. */
  warn: boolean
  expired: boolean
  /** Less than a day left, not yet ended. */
  endsWithinDay: boolean
}

/** The certificate line for `notAfter` (the host's text) at `now`; undefined when it cannot be read. */
export function certificateLife(notAfter: unknown, now: number): CertificateLife | undefined {
  const end = parseHostTime(notAfter)
  if (end === undefined) return undefined
  const until = `证书有效期至：${localMinute(end)}`
  const left = end - now
  if (left <= 0) return { until, remaining: '', warn: true, expired: true, endsWithinDay: false }
  if (left < dayMs) {
    const remaining = `（剩余 ${Math.floor(left / hourMs)} 小时）`
    return { until, remaining, warn: true, expired: false, endsWithinDay: true }
  }
  if (left < certificateWarningMs) {
    const remaining = `（剩余 ${Math.floor(left / dayMs)} 天）`
    return { until, remaining, warn: true, expired: false, endsWithinDay: false }
  }
  return { until, remaining: '', warn: false, expired: false, endsWithinDay: false }
}
