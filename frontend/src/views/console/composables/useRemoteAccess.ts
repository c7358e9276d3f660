// The console's state and steps, put together from one composable per concern: what the page learns
// at load (useAddresses), the agent (useAgent, with the status poll of timers.ts), the reachability
// check and tunnel query (useReachability), whether the NAS's shares answer (useSmbCheck), the
// certificate line (useCertificateLine), opening the shares (useShareAccess), the self-healing
// (useHealing), the diagnostics file (useDiagnosticsReport) and the tray icon (useTray). Only here do
// they meet.
import { computed, ref } from 'vue'
import { useMemberStore } from '@/stores'
import { usePreferenceStore } from '@/stores/preference'
import { useAddresses } from './useAddresses'
import { useAgent } from './useAgent'
import { useCertificateLine } from './useCertificateLine'
import { useDiagnosticsReport } from './useDiagnosticsReport'
import { useHealing } from './useHealing'
import { useReachability } from './useReachability'
import { useShareAccess } from './useShareAccess'
import { useSmbCheck } from './useSmbCheck'
import { useTray } from './useTray'

export function useRemoteAccess() {
  const addresses = useAddresses()
  const { overlayIp, networks } = addresses
  /** -1 until the first poll answers; then 0 (not running) or 1 (running). */
  const agentStatus = ref(-1)
  const pcOverlayIp = ref('')

  const member = useMemberStore()
  const preference = usePreferenceStore()
  const autoRecover = computed(() => preference.autoRecover)

  const certificateLine = useCertificateLine()
  const shares = useSmbCheck(overlayIp)
  // The healing hears from the check and the poll, which are made before it.
  const late: { healing?: ReturnType<typeof useHealing> } = {}
  const reachability = useReachability({
    overlayIp,
    pcOverlayIp,
    agentStatus,
    networks,
    onReachable: () => {
      shares.askSmb()
      late.healing?.probeSucceeded()
    },
    onUnreachable: (sentAt) => late.healing?.probeFailed(sentAt),
  })
  const agent = useAgent({
    overlayIp,
    agentStatus,
    pcOverlayIp,
    certificateLine,
    onLaunched: reachability.check,
    // The agent has stopped: what described its tunnel no longer holds.
    onNotRunning: () => {
      reachability.forget()
      shares.forget()
    },
    onStopped: shares.tunnelEnded,
    onPolled: (status) => late.healing?.polled(status),
  })
  const heal = useHealing({
    enabled: autoRecover,
    overlayIp,
    agentStatus,
    checked: reachability.checked,
    validity: certificateLine.validity,
    signedIn: () => Boolean(member.token),
    check: reachability.check,
    agent,
  })
  late.healing = heal
  const { openAccess } = useShareAccess({ overlayIp, agentStatus, checked: reachability.checked })
  const diagnostics = useDiagnosticsReport({
    overlayIp,
    pcOverlayIp,
    agentStatus,
    checkText: reachability.checkText,
    lastCheck: reachability.lastCheck,
    lastTunnelReport: reachability.lastTunnelReport,
    currentLink: reachability.currentLink,
    linkKindText: reachability.linkKindText,
    roundTripMs: reachability.roundTripMs,
    smb: shares.smb,
    certificate: certificateLine.certificate,
    lastExit: agent.lastExit,
    autoRecover,
    healingJournal: heal.journal,
  })

  // The buttons' steps; the tray's menu runs the same ones.
  function start(): Promise<void> {
    heal.userStart()
    return agent.start()
  }
  function stop(): void {
    heal.userStop()
    agent.stop()
  }
  const tray = useTray({
    agentStatus,
    checkText: reachability.checkText,
    overlayIp,
    starting: agent.starting,
    certificate: certificateLine.certificate,
    stoppedForExpiry: agent.stoppedForExpiry,
    healing: heal.healing,
    start: () => void start(),
    stop,
    openAccess,
  })

  return {
    overlayIp,
    pcOverlayIp,
    agentStatus,
    checkText: reachability.checkText,
    checking: reachability.checking,
    currentLink: reachability.currentLink,
    networks,
    checked: reachability.checked,
    linkKindText: reachability.linkKindText,
    roundTripMs: reachability.roundTripMs,
    smb: shares.smb,
    smbLine: shares.smbLine,
    certificate: certificateLine.certificate,
    stoppedForExpiry: agent.stoppedForExpiry,
    trayView: tray.trayView,
    diagnosticsPath: diagnostics.diagnosticsPath,
    savingDiagnostics: diagnostics.savingDiagnostics,
    autoRecover,
    setAutoRecover: preference.setAutoRecover,
    healing: heal.healing,
    /** The check button's label: the check text, or what the healing is doing. */
    checkLabel: computed(() => heal.healingText.value || reachability.checkText.value),
    renewal: heal.renewal,
    mount: () => {
      addresses.mount()
      heal.mount()
      tray.mount()
    },
    start,
    stop,
    check: reachability.check,
    openAccess,
    pageReport: diagnostics.pageReport,
    saveDiagnostics: diagnostics.saveDiagnostics,
  }
}
