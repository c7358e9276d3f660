// The console's state and steps: learning the NAS's overlay IP, starting and stopping the overlay
// agent through the host, the one-second status poll, the reachability check with its retry, the
// tunnel query and opening the NAS's shares. Beside them, what explains the connection: the way the
// tunnel runs and its round trip, the certificate's lifetime, why the agent stopped, whether the NAS's
// shares answer, and the diagnostics file.
import { computed, ref } from 'vue'
import { appHost, nebulaHost, type AgentExit, type InterfaceInfo } from '@/bridge'
import { cloudGet } from '@/api/cloud'
import { deviceGet, devicePost } from '@/api/device'
import { rejectionText } from '@/api/failure'
import { isGiven } from '@/given'
import { useDeviceStore, useLoadingStore, useMemberStore } from '@/stores'
import { showPersistentError } from '@/ui/services'
import { certificateLife } from '@/views/console/certificateLife'
import { consoleReport, type SmbResult, type TimedResult } from '@/views/console/diagnostics'
import { linkKind, linkKindTexts, reportNamesRelays, type TunnelPath } from '@/views/console/tunnelPath'

export const checkingText = '检查中...'
export const checkSucceededText = '检查成功'
export const checkFailedText = '检查失败'

/** How often the agent status is asked for. */
export const pollIntervalMs = 1000
/** How long one probe of the NAS over the overlay may take. */
export const probeTimeoutMs = 10000
/** Pause between a failed probe and the next. */
export const probeRetryMs = 200
/** The NAS's SMB service: asked after a successful probe, at most this often. */
export const smbPort = 445
export const smbRecheckMs = 60_000
export const smbProbeTimeoutMs = 5000

export const certificateExpiredText = '证书已过期，连接已停止。请点击「启动」获取新证书。'
export const diagnosticsSavedPrefix = '诊断信息已保存：'

/** The SMB line: reachable with its time, or not, with where to look unless the model has no samba settings. */
export function smbText(result: SmbResult, product: string): string {
  if (result.reachable) return `SMB 服务：可访问（${result.ms} ms）`
  return product === 'T7' ? 'SMB 服务：无响应' : 'SMB 服务：无响应，请在「打开 samba 设置」中确认已开启共享'
}

/** The model's first word ("Kilnpod K2" → "Kilnpod"), which the cloud calls the device type. */
export function deviceType(product: string): string {
  const space = product.indexOf(' ')
  return space < 0 ? product : product.slice(0, space)
}

/** The agent card's header value for a status report; -1 (no report yet) and the rest read "-". */
export function agentStatusText(status: number): string {
  if (status === 0) return '未开启'
  if (status === 1) return '运行中'
  return '-'
}

/** The certificate names this PC's overlay address first in `Ips` ("10.1.0.5/16"). */
export function pcOverlayAddress(ips: readonly string[]): string {
  const first = ips[0]
  const slash = first.indexOf('/')
  return slash < 0 ? first : first.slice(0, slash)
}

const noIpInCertificate = '证书中没有本机的虚拟网 IP'

export function useRemoteAccess() {
  const member = useMemberStore()
  const deviceStore = useDeviceStore()
  const loading = useLoadingStore()

  const overlayIp = ref('')
  const pcOverlayIp = ref('')
  /** -1 until the first poll answers; then 0 (not running) or 1 (running). */
  const agentStatus = ref(-1)
  const checkText = ref('')
  const checking = ref(false)
  const currentLink = ref('')
  const networks = ref<InterfaceInfo[]>([])
  const tunnelPath = ref<TunnelPath>()
  const roundTripMs = ref<number>()
  const smb = ref<SmbResult>()
  const certificateNotAfter = ref('')
  /** Time for the certificate's remaining life; moves on with each poll. */
  const now = ref(Date.now())
  const stoppedForExpiry = ref(false)
  const diagnosticsPath = ref('')
  const savingDiagnostics = ref(false)
  const lastCheck = ref<TimedResult>()
  const lastTunnelReport = ref<TimedResult>()
  const lastExit = ref<AgentExit>()
  // Answers that arrive after the moment they belong to has passed are dropped: the agent's end
  // reason after a new Start, an SMB result after the tunnel it measured has gone.
  let starts = 0
  let stops = 0
  /** When the SMB service was last asked (performance.now()), for the once-a-minute rule. */
  let smbAskedAt: number | undefined
  // Created once per page, by the first start that gets as far as launching the agent; never
  // cancelled, so it keeps reporting after Stop for as long as the page lives.
  let statusPoll: ReturnType<typeof setInterval> | undefined

  const overlayBase = () => `http://${overlayIp.value}`

  /** Runs once per page load: local networks, then the member token check, then the overlay IP. */
  function mount(): void {
    // Inside promise chains, so that a missing host object is a rejection like any other.
    void Promise.resolve()
      .then(() => appHost().GetInterfaces())
      .then((list) => {
        networks.value = Array.isArray(list) ? list : []
      })
      .catch(() => {})

    const token = member.token ?? ''
    void cloudGet('/user/info', { headers: { Authorization: token }, noShowErr: true })
      .then(() => nebulaHost().SetToken(token))
      .then(() => deviceGet<{ ip?: unknown } | undefined>('/vnet/info'))
      .then((info) => {
        if (!isGiven(info?.ip)) return
        overlayIp.value = String(info?.ip)
        deviceStore.vnetIp = overlayIp.value
      })
      .catch(() => {
        // The clients have said what there is to say; nothing is retried before the next load.
      })
  }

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
    deviceGet('/ping', { baseURL: base, timeout: probeTimeoutMs, noShowErr: true }).then(
      () => {
        roundTripMs.value = Math.round(performance.now() - sent)
        checkText.value = checkSucceededText
        lastCheck.value = { text: checkSucceededText, at: Date.now() }
        queryTunnel(base)
        checking.value = false
        askSmb()
      },
      (failure) => {
        checkText.value = checkFailedText
        lastCheck.value = { text: `${checkFailedText}: ${rejectionText(failure)}`, at: Date.now() }
        checking.value = false
        setTimeout(check, probeRetryMs)
      },
    )
  }

  /** Whether the NAS's SMB service takes a connection over the overlay; at most once a minute. */
  function askSmb(): void {
    const asked = performance.now()
    if (smbAskedAt !== undefined && asked - smbAskedAt < smbRecheckMs) return
    smbAskedAt = asked
    const tunnel = stops
    const ip = overlayIp.value
    const settle = (result: Omit<SmbResult, 'at'>) => {
      if (tunnel === stops) smb.value = { ...result, at: Date.now() }
    }
    Promise.resolve()
      .then(() => appHost().ProbeTcp(ip, smbPort, smbProbeTimeoutMs))
      .then(
        (ms) => settle({ reachable: true, ms: Math.round(Number(ms)) }),
        (failure) => settle({ reachable: false, reason: rejectionText(failure) }),
      )
  }

  /** The agent has stopped: what described its tunnel no longer holds. */
  function forgetTunnel(): void {
    tunnelPath.value = undefined
    roundTripMs.value = undefined
    smb.value = undefined
    smbAskedAt = undefined
  }

  /** Asks the host why the agent's run ended; an expired certificate is said on the card. */
  function learnWhyAgentStopped(): void {
    const start = starts
    Promise.resolve()
      .then(() => nebulaHost().LastExit())
      .then((exit) => {
        if (start !== starts) return
        lastExit.value = exit
        stoppedForExpiry.value = exit?.reason === 'expired'
      })
      .catch(() => {})
  }

  function pollStatus(): void {
    nebulaHost()
      .Status()
      .then((status) => {
        const before = agentStatus.value
        agentStatus.value = status
        now.value = Date.now()
        if (status === 0) {
          currentLink.value = ''
          checkText.value = ''
          forgetTunnel()
          if (before !== 0) {
            stops++
            learnWhyAgentStopped()
          }
        }
      })
      .catch(() => {})
  }

  async function start(): Promise<void> {
    if (!overlayIp.value) return
    const record = deviceStore.device
    if (!record?.mac || !record.product) return

    const type = deviceType(record.product)
    starts++
    stoppedForExpiry.value = false
    certificateNotAfter.value = ''
    loading.start()
    try {
      const nebula = nebulaHost()
      await nebula.DownloadConfig(type, record.mac)
      const cert = await nebula.GetCert()
      certificateNotAfter.value = typeof cert?.NotAfter === 'string' ? cert.NotAfter : ''
      now.value = Date.now()
      if (Array.isArray(cert?.Ips)) {
        // Without an address of its own this PC cannot join; starting the agent would only fail later.
        if (cert.Ips.length === 0) throw new Error(noIpInCertificate)
        pcOverlayIp.value = pcOverlayAddress(cert.Ips)
      }
      await nebula.GoRun()
      check()
      statusPoll ??= setInterval(pollStatus, pollIntervalMs)
    } catch (failure) {
      showPersistentError(rejectionText(failure))
    } finally {
      loading.end()
    }
  }

  /** Ends the agent; the poll notices within a second and the card follows. */
  function stop(): void {
    if (!overlayIp.value) return
    void Promise.resolve()
      .then(() => nebulaHost().Stop())
      .catch(() => {})
  }

  /** Opens the NAS's list of shares, only once it is known to answer over a running agent. */
  function openAccess(): void {
    if (agentStatus.value !== 1 || checkText.value !== checkSucceededText) return
    void Promise.resolve()
      .then(() => appHost().OpenFile(`\\\\${overlayIp.value}`))
      .catch(() => {})
  }

  const checked = computed(() => checkText.value === checkSucceededText)
  /** The way the tunnel runs; shown, like the round trip and the SMB line, only while checked. */
  const linkKindText = computed(() => {
    const kind = linkKind(tunnelPath.value, networks.value)
    return kind ? linkKindTexts[kind] : ''
  })
  const certificate = computed(() => certificateLife(certificateNotAfter.value, now.value))
  const smbLine = computed(() => (smb.value ? smbText(smb.value, deviceStore.device?.product ?? '') : ''))

  /** What only the page knows, for the diagnostics file. */
  function pageReport(): string {
    const life = certificate.value
    const record = deviceStore.device
    return consoleReport({
      product: record?.product ?? '',
      mac: record?.mac ?? '',
      overlayIp: overlayIp.value,
      pcOverlayIp: pcOverlayIp.value,
      agentStatus: `${agentStatusText(agentStatus.value)} (${agentStatus.value}), check text "${checkText.value}"`,
      lastCheck: lastCheck.value,
      lastTunnelReport: lastTunnelReport.value,
      currentLink: currentLink.value,
      linkKind: linkKindText.value,
      roundTripMs: roundTripMs.value,
      smb: smb.value,
      certificate: life ? `${life.until}${life.remaining}${life.expired ? ' (expired)' : ''}` : '',
      lastExit: lastExit.value,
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

  return {
    overlayIp,
    pcOverlayIp,
    agentStatus,
    checkText,
    checking,
    currentLink,
    networks,
    checked,
    linkKindText,
    roundTripMs,
    smb,
    smbLine,
    certificate,
    stoppedForExpiry,
    diagnosticsPath,
    savingDiagnostics,
    mount,
    start,
    stop,
    check,
    openAccess,
    pageReport,
    saveDiagnostics,
  }
}
