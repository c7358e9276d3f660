// Shared by both service clients and their callers: how a failure becomes the text the user sees.
import { isGiven } from '@/given'
import type { CloudEnvelope } from './cloud'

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

/**
 * What a call of either client can reject with: the cloud's failure envelope (so that callers can
 * read its `code`), the device service's failure text, or the transport failure, an `Error` whose
 * message describes it. The host's bridge rejects with text as well.
 */
export type HttpRejection = CloudEnvelope | string | Error

/** The cloud's failure text of an envelope: `message`, else `error` as text, else nothing. */
export function envelopeText(body: ReplyBody): string {
  if (isGiven(body.message)) return asText(body.message)
  if (body.error !== undefined && body.error !== null) return asText(body.error)
  return ''
}

/**
 * The text to show or log for a rejection, whatever its shape: the text itself, the envelope's
 * failure text, or the failure's description; the same text the client has shown for it.
 */
export function rejectionText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error || !isGiven(reason)) return describeTransportFailure(reason)
  if (typeof reason === 'object') return envelopeText(bodyOf(reason))
  return String(reason)
}
