// The reachability check: the NAS probed over the overlay until it answers, then the tunnel query, and
// what they tell: the check text, the round trip, the current link and the way the tunnel runs.
import { computed, ref, type Ref } from 'vue'
import type { InterfaceInfo } from '@/bridge'
import { deviceGet, devicePost } from '@/api/device'
import { rejectionText } from '@/api/failure'
import { isGiven } from '@/given'
import type { TimedResult } from '@/views/console/diagnostics'
import { linkKind, linkKindTexts, reportNamesRelays, type TunnelPath } from '@/views/console/tunnelPath'
import { probeRetryMs, probeTimeoutMs } from './timers'

export const checkingText = '检查中...'
export const checkSucceededText = '检查成功'
export const checkFailedText = '检查失败'

export interface ReachabilityInputs {
  overlayIp: Readonly<Ref<string>>
  /** This PC's overlay address, which the tunnel query asks about. */
  pcOverlayIp: Readonly<Ref<string>>
  agentStatus: Readonly<Ref<number>>
  networks: Readonly<Ref<InterfaceInfo[]>>
  /** The NAS has answered a probe. */
  onReachable: () => void
  /** A probe sent at `sentAt` (Date.now()) has failed; the next follows shortly. */
  onUnreachable?: (sentAt: number) => void
}

export function useReachability(inputs: ReachabilityInputs) {
  const { overlayIp, pcOverlayIp, agentStatus, networks, onReachable } = inputs
  const checkText = ref('')
  const checking = ref(false)
  const currentLink = ref('')
  const tunnelPath = ref<TunnelPath>()
  const roundTripMs = ref<number>()
  const lastCheck = ref<TimedResult>()
  const lastTunnelReport = ref<TimedResult>()

  const overlayBase = () => `http://${overlayIp.value}`

  function queryTunnel(base: string): void {
    devicePost<unknown>('/api/vnet/cmd', { cmd: 'print-tunnel', arg: pcOverlayIp.value }, { baseURL: base }).then(
      (payload) => {
        let report: unknown
        try {
          report = JSON.parse(payload as string)
        } catch {
          report = undefined
        }
        if (typeof report !== 'object' || report === null) {
          console.debug('tunnel report is not a JSON object:', payload)
          return
        }
        const remote = (report as { currentRemote?: unknown }).currentRemote
        currentLink.value = isGiven(remote) ? String(remote) : ''
        tunnelPath.value = { remote: currentLink.value, relayed: reportNamesRelays(report) }
        lastTunnelReport.value = { text: currentLink.value || '(no current link)', at: Date.now() }
      },
      () => {
        // the device client has shown the reason; the link keeps its value
      },
    )
  }

  /** Probes the NAS over the overlay until it answers, one probe at a time, while the agent may run. */
  function check(): void {
    if (checking.value || agentStatus.value === 0) return
    checking.value = true
    checkText.value = checkingText
    const base = overlayBase()
    const sent = performance.now()
    const sentAt = Date.now()
    deviceGet('/ping', { baseURL: base, timeout: probeTimeoutMs, noShowErr: true }).then(
      () => {
        roundTripMs.value = Math.round(performance.now() - sent)
        checkText.value = checkSucceededText
        lastCheck.value = { text: checkSucceededText, at: Date.now() }
        queryTunnel(base)
        checking.value = false
        onReachable()
      },
      (failure) => {
        checkText.value = checkFailedText
        lastCheck.value = { text: `${checkFailedText}: ${rejectionText(failure)}`, at: Date.now() }
        checking.value = false
        inputs.onUnreachable?.(sentAt)
        setTimeout(check, probeRetryMs)
      },
    )
  }

  /** The agent does not run: what described its tunnel no longer holds. */
  function forget(): void {
    currentLink.value = ''
    checkText.value = ''
    tunnelPath.value = undefined
    roundTripMs.value = undefined
  }

  const checked = computed(() => checkText.value === checkSucceededText)
  /** The way the tunnel runs; shown, like the round trip and the SMB line, only while checked. */
  const linkKindText = computed(() => {
    const kind = linkKind(tunnelPath.value, networks.value)
    return kind ? linkKindTexts[kind] : ''
  })

  return {
    checkText,
    checking,
    currentLink,
    roundTripMs,
    lastCheck,
    lastTunnelReport,
    checked,
    linkKindText,
    check,
    forget,
  }
}
