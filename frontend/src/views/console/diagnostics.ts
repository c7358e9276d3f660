// The console's part of the diagnostics file: what only the page knows about the connection. The
// member and device tokens are not among these facts, so they cannot end up in the file.
import type { AgentExit } from '@/bridge'
import { localSecond } from './certificateLife'

/** One result with the time it came. */
export interface TimedResult {
  text: string
  at: number
}

export interface SmbResult {
  reachable: boolean
  /** The connection's time, when it answered. */
  ms?: number
  /** Why not, as the host said. */
  reason?: string
  at: number
}

export interface ConsoleFacts {
  product: string
  mac: string
  overlayIp: string
  pcOverlayIp: string
  agentStatus: string
  /** The last probe's result ("检查成功" or "检查失败" with the reason). */
  lastCheck?: TimedResult
  /** The last tunnel report's current link. */
  lastTunnelReport?: TimedResult
  currentLink: string
  linkKind: string
  roundTripMs?: number
  smb?: SmbResult
  certificate: string
  lastExit?: AgentExit
  autoRecover?: boolean
  /** Recoveries and renewals with their times and outcomes, oldest first. */
  healing?: readonly TimedResult[]
}

const orNone = (text: string | undefined) => (text ? text : '(none)')
const timed = (result: TimedResult | undefined) => (result ? `${result.text} (at ${localSecond(result.at)})` : '(none)')

function smbLine(smb: SmbResult | undefined): string {
  if (!smb) return '(not checked)'
  const result = smb.reachable ? `answers, ${smb.ms} ms` : `no answer: ${orNone(smb.reason)}`
  return `${result} (at ${localSecond(smb.at)})`
}

/** The page report handed to the host, one "name: value" line each. */
export function consoleReport(facts: ConsoleFacts): string {
  const lines = [
    `device product: ${orNone(facts.product)}`,
    `device ID (mac): ${orNone(facts.mac)}`,
    `NAS overlay IP: ${orNone(facts.overlayIp)}`,
    `this PC's overlay IP: ${orNone(facts.pcOverlayIp)}`,
    `agent status on the console: ${facts.agentStatus}`,
    `last check: ${timed(facts.lastCheck)}`,
    `last tunnel report: ${timed(facts.lastTunnelReport)}`,
    `current link: ${orNone(facts.currentLink)}`,
    `link type: ${orNone(facts.linkKind)}`,
    `round trip: ${facts.roundTripMs === undefined ? '(none)' : `${facts.roundTripMs} ms`}`,
    `SMB (TCP 445): ${smbLine(facts.smb)}`,
    `certificate: ${orNone(facts.certificate)}`,
    `last run ended, as the console heard: ${
      facts.lastExit
        ? `${facts.lastExit.reason}${facts.lastExit.detail ? ` (${facts.lastExit.detail})` : ''}`
        : '(not asked)'
    }`,
  ]
  if (facts.autoRecover !== undefined) lines.push(`automatic recovery: ${facts.autoRecover ? 'on' : 'off'}`)
  if (facts.healing) {
    lines.push(`recoveries and renewals: ${facts.healing.length ? '' : '(none)'}`.trimEnd())
    for (const entry of facts.healing) lines.push(`  ${localSecond(entry.at)} ${entry.text}`)
  }
  return lines.join('\n') + '\n'
}
