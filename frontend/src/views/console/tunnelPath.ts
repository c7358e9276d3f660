// What the NAS's tunnel report tells about the way between this PC and the NAS: straight over the
// local network, straight through address translation, or through a relay.
import type { InterfaceInfo } from '@/bridge'

export type LinkKind = 'lan' | 'nat' | 'relay'

export const linkKindTexts: Record<LinkKind, string> = {
  lan: '链路类型：局域网直连',
  nat: '链路类型：穿透直连',
  relay: '链路类型：中继转发',
}

/** The parts of one tunnel report that tell the way: the current link and whether relays carry it. */
export interface TunnelPath {
  /** `currentRemote` as the console shows it; empty when the report names none. */
  remote: string
  relayed: boolean
}

/** The address in a link: "192.0.2.7:4242" → "192.0.2.7", "[fd00::2]:4242" → "fd00::2". */
export function linkAddress(link: string): string {
  const bracketed = /^\[([^\]]*)\](?::\d+)?$/.exec(link)
  if (bracketed) return bracketed[1]
  const withPort = /^([^:]*):\d+$/.exec(link)
  return withPort ? withPort[1] : link
}

function namesAny(list: unknown): boolean {
  return Array.isArray(list) && list.length > 0
}

/** Whether a tunnel report names relays in either direction. */
export function reportNamesRelays(report: object): boolean {
  const { currentRelaysToMe, currentRelaysThroughMe } = report as {
    currentRelaysToMe?: unknown
    currentRelaysThroughMe?: unknown
  }
  return namesAny(currentRelaysToMe) || namesAny(currentRelaysThroughMe)
}

/**
 * The NAS sees this PC at the current link's address. When that is one of this PC's own adapter
 * addresses, nothing translates addresses between them: they share a local network.
 */
export function linkKind(path: TunnelPath | undefined, adapters: readonly InterfaceInfo[]): LinkKind | undefined {
  if (!path) return undefined
  if (path.remote !== '') {
    const address = linkAddress(path.remote)
    return adapters.some((adapter) => adapter.ip === address) ? 'lan' : 'nat'
  }
  return path.relayed ? 'relay' : undefined
}
