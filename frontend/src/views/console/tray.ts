// What the tray icon shows and which notifications it asks for, as pure functions of the console's
// state, so that the icon is always the console's own.
import type { TrayIconState, TrayNotification } from '@/bridge'
import type { CertificateLife } from './certificateLife'

/** The self-healing connection's phase; absent where the console does not heal by itself. */
export type Healing = 'idle' | 'rechecking' | 'recovering' | 'recovered' | 'renewing'

const healingWorks: ReadonlySet<Healing> = new Set(['rechecking', 'recovering', 'renewing'])

export interface ConsoleState {
  /** -1 until the first poll answers; then 0 (not running) or 1 (running). */
  agentStatus: number
  checkText: string
  overlayIp: string
  /** Start's steps are running. */
  starting: boolean
  healing?: Healing
}

export interface TrayView {
  state: TrayIconState
  running: boolean
  startStopEnabled: boolean
  openShareEnabled: boolean
}

/** Outside the console (sign-in, picker): not connected, nothing to start or stop. */
export const trayOutsideConsole: TrayView = {
  state: 'disconnected',
  running: false,
  startStopEnabled: false,
  openShareEnabled: false,
}

/**
 * Connected: "检查成功" while the agent runs and nothing is being healed. Working: Start's steps, a
 * running agent not (or not yet) checked, a check before the first poll (under way, retrying or even
 * succeeded), a recovery or a renewal, a recovery's success until the poll has seen the new agent.
 * Not connected: everything else. The menu's items apply exactly when the console's buttons would: "启动" / "停止"
 * once the overlay IP is known (not while Start runs: its spinner takes the clicks), "打开共享" when
 * "[打开访问]" would open the shares.
 */
export function consoleTrayView(console: ConsoleState): TrayView {
  const running = console.agentStatus === 1
  const checked = console.checkText === '检查成功'
  const healing = console.healing !== undefined && healingWorks.has(console.healing)
  // The check that Start begins may run, and even succeed, before the first poll has said whether
  // the agent runs (status -1): not connected is not known yet, nor is connected.
  const unsure = console.agentStatus === -1 && console.checkText !== ''
  // A probe sent before a recovery's restart can be answered through the new agent before the poll
  // has seen it run: recovered, but connected only once the poll says so.
  const confirming = console.healing === 'recovered' && !running
  let state: TrayIconState = 'disconnected'
  if (console.starting || healing || unsure || confirming || (running && !checked)) state = 'working'
  else if (running && checked) state = 'connected'
  return {
    state,
    running,
    startStopEnabled: console.overlayIp !== '' && !console.starting,
    openShareEnabled: running && checked,
  }
}

export interface NotifiedState {
  healing?: Healing
  certificate?: CertificateLife
  /** The agent was stopped because its certificate had ended. */
  stoppedForExpiry: boolean
}

/**
 * The notifications that a change of the console's state calls for: the connection lost when a
 * recovery begins, restored when it succeeds, the certificate when it enters its last day, and when
 * it has stopped the agent. Each is asked for when its condition begins, not while it lasts.
 */
export function trayNotifications(before: NotifiedState, after: NotifiedState): TrayNotification[] {
  const wanted: TrayNotification[] = []
  if (after.healing === 'recovering' && before.healing !== 'recovering') wanted.push('connectionLost')
  if (after.healing === 'recovered' && before.healing !== 'recovered') wanted.push('connectionRestored')
  const endsSoon = (state: NotifiedState) => state.certificate?.endsWithinDay === true
  if (endsSoon(after) && (!endsSoon(before) || before.certificate?.until !== after.certificate?.until))
    wanted.push('certificateEndsSoon')
  if (after.stoppedForExpiry && !before.stoppedForExpiry) wanted.push('certificateExpired')
  return wanted
}
