// The diagnostics file: what only the page knows, handed to the host, which writes the file and
// names it on the card.
import { ref, type Ref } from 'vue'
import { appHost, type AgentExit } from '@/bridge'
import { rejectionText } from '@/api/failure'
import { useDeviceStore } from '@/stores'
import { showPersistentError } from '@/ui/services'
import type { CertificateLife } from '@/views/console/certificateLife'
import { consoleReport, type SmbResult, type TimedResult } from '@/views/console/diagnostics'
import { agentStatusText } from './useAgent'

export const diagnosticsSavedPrefix = '诊断信息已保存：'

/** What the console knows, as the other concerns hold it. */
export interface ReportSources {
  overlayIp: Readonly<Ref<string>>
  pcOverlayIp: Readonly<Ref<string>>
  agentStatus: Readonly<Ref<number>>
  checkText: Readonly<Ref<string>>
  lastCheck: Readonly<Ref<TimedResult | undefined>>
  lastTunnelReport: Readonly<Ref<TimedResult | undefined>>
  currentLink: Readonly<Ref<string>>
  linkKindText: Readonly<Ref<string>>
  roundTripMs: Readonly<Ref<number | undefined>>
  smb: Readonly<Ref<SmbResult | undefined>>
  certificate: Readonly<Ref<CertificateLife | undefined>>
  lastExit: Readonly<Ref<AgentExit | undefined>>
  autoRecover: Readonly<Ref<boolean>>
  /** The recoveries and renewals of this page's life, oldest first. */
  healingJournal: Readonly<Ref<TimedResult[]>>
}

export function useDiagnosticsReport(sources: ReportSources) {
  const deviceStore = useDeviceStore()

  const diagnosticsPath = ref('')
  const savingDiagnostics = ref(false)

  /** What only the page knows, for the diagnostics file. */
  function pageReport(): string {
    const life = sources.certificate.value
    const record = deviceStore.device
    const agentStatus = sources.agentStatus.value
    return consoleReport({
      product: record?.product ?? '',
      mac: record?.mac ?? '',
      overlayIp: sources.overlayIp.value,
      pcOverlayIp: sources.pcOverlayIp.value,
      agentStatus: `${agentStatusText(agentStatus)} (${agentStatus}), check text "${sources.checkText.value}"`,
      lastCheck: sources.lastCheck.value,
      lastTunnelReport: sources.lastTunnelReport.value,
      currentLink: sources.currentLink.value,
      linkKind: sources.linkKindText.value,
      roundTripMs: sources.roundTripMs.value,
      smb: sources.smb.value,
      certificate: life ? `${life.until}${life.remaining}${life.expired ? ' (expired)' : ''}` : '',
      lastExit: sources.lastExit.value,
      autoRecover: sources.autoRecover.value,
      healing: sources.healingJournal.value,
    })
  }

  /** Has the host write the diagnostics file, then names it on the card. */
  function saveDiagnostics(): void {
    if (savingDiagnostics.value) return
    savingDiagnostics.value = true
    Promise.resolve()
      .then(() => appHost().SaveDiagnostics(pageReport()))
      .then(
        (path) => {
          diagnosticsPath.value = String(path)
        },
        (failure) => {
          showPersistentError(rejectionText(failure))
        },
      )
      .finally(() => {
        savingDiagnostics.value = false
      })
  }

  return { diagnosticsPath, savingDiagnostics, pageReport, saveDiagnostics }
}
