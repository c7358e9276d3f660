// The console's state and steps, put together from one composable per concern: what the page learns
// at load (useAddresses), the agent (useAgent, with the status poll of timers.ts), the reachability
// check and tunnel query (useReachability), whether the NAS's shares answer (useSmbCheck), the
// certificate line (useCertificateLine), opening the shares (useShareAccess), the diagnostics file
// (useDiagnosticsReport) and the tray icon (useTray). Only here do they meet.
import { ref } from 'vue'
import { useAddresses } from './useAddresses'
import { useAgent } from './useAgent'
import { useCertificateLine } from './useCertificateLine'
import { useDiagnosticsReport } from './useDiagnosticsReport'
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

  const certificateLine = useCertificateLine()
  const shares = useSmbCheck(overlayIp)
  const reachability = useReachability({ overlayIp, pcOverlayIp, agentStatus, networks, onReachable: shares.askSmb })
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
  })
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
  })
  const tray = useTray({
    agentStatus,
    checkText: reachability.checkText,
    overlayIp,
    starting: agent.starting,
    certificate: certificateLine.certificate,
    stoppedForExpiry: agent.stoppedForExpiry,
    start: () => void agent.start(),
    stop: agent.stop,
    openAccess,
  })

  /** The steps of the console's mount, once per page load. */
  function mount(): void {
    addresses.mount()
    tray.mount()
  }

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
    mount,
    start: agent.start,
    stop: agent.stop,
    check: reachability.check,
    openAccess,
    pageReport: diagnostics.pageReport,
    saveDiagnostics: diagnostics.saveDiagnostics,
  }
}
