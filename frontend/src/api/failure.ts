// Shared by both service clients: how a failure becomes the text the user sees.

/** Text form of an envelope member: strings as they are, objects as JSON, the rest via String. */
export function asText(value: unknown): string {
  if (typeof value === 'string') return value
  if (typeof value === 'object' && value !== null) {
    try {
      return JSON.stringify(value)
    } catch {
      return String(value)
    }
  }
  return String(value)
}

/** What the user reads for a failure without a reply envelope (time-out, network, HTTP status). */
export function describeTransportFailure(failure: unknown): string {
  const description = failure instanceof Error ? failure.message : undefined
  return description || 'response error'
}

/** Envelope-like view of a reply body; the services send objects, but anything may arrive. */
export type ReplyBody = Record<string, unknown>

export function bodyOf(data: unknown): ReplyBody {
  return (typeof data === 'object' && data !== null ? data : {}) as ReplyBody
}
