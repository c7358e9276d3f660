// The console's state and steps: learning the NAS's overlay IP, starting and stopping the overlay
// agent through the host, the one-second status poll, the reachability check with its retry, the
// tunnel query and opening the NAS's shares.
import { ref } from 'vue'
import { appHost, nebulaHost, type InterfaceInfo } from '@/bridge'
import { cloudGet } from '@/api/cloud'
import { deviceGet, devicePost } from '@/api/device'
import { useDeviceStore, useLoadingStore, useMemberStore } from '@/stores'
import { showPersistentError } from '@/ui/services'

export const checkingText = '检查中...'
export const checkSucceededText = '检查成功'
export const checkFailedText = '检查失败'

/** How often the agent status is asked for. */
export const pollIntervalMs = 1000
/** How long one probe of the NAS over the overlay may take. */
export const probeTimeoutMs = 10000
/** Pause between a failed probe and the next. */
export const probeRetryMs = 200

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

/** The failure's message; otherwise its text form (the host rejects with plain strings). */
export function failureMessage(failure: unknown): string {
  const text = (failure as { message?: unknown } | null | undefined)?.message
  return typeof text === 'string' && text !== '' ? text : String(failure)
}

/** The certificate names this PC's overlay address first in `Ips` ("10.1.0.5/16"). */
export function pcOverlayAddress(ips: readonly string[]): string {
  const first = ips[0]
  const slash = first.indexOf('/')
  return slash < 0 ? first : first.slice(0, slash)
}

const noIpInCertificate = '证书中没有本机的虚拟网 IP'

function isGiven(value: unknown): boolean {
  return value !== undefined && value !== null && value !== ''
}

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
    deviceGet('/ping', { baseURL: base, timeout: probeTimeoutMs, noShowErr: true }).then(
      () => {
        checkText.value = checkSucceededText
        queryTunnel(base)
        checking.value = false
      },
      () => {
        checkText.value = checkFailedText
        checking.value = false
        setTimeout(check, probeRetryMs)
      },
    )
  }

  function pollStatus(): void {
    nebulaHost()
      .Status()
      .then((status) => {
        agentStatus.value = status
        if (status === 0) {
          currentLink.value = ''
          checkText.value = ''
        }
      })
      .catch(() => {})
  }

  async function start(): Promise<void> {
    if (!overlayIp.value) return
    const record = deviceStore.device
    if (!record?.mac || !record.product) return

    const type = deviceType(record.product)
    loading.start()
    try {
      const nebula = nebulaHost()
      await nebula.DownloadConfig(type, record.mac)
      const cert = await nebula.GetCert()
      if (Array.isArray(cert?.Ips)) {
        // Without an address of its own this PC cannot join; starting the agent would only fail later.
        if (cert.Ips.length === 0) throw new Error(noIpInCertificate)
        pcOverlayIp.value = pcOverlayAddress(cert.Ips)
      }
      await nebula.GoRun()
      check()
      statusPoll ??= setInterval(pollStatus, pollIntervalMs)
    } catch (failure) {
      showPersistentError(failureMessage(failure))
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

  return {
    overlayIp,
    pcOverlayIp,
    agentStatus,
    checkText,
    checking,
    currentLink,
    networks,
    mount,
    start,
    stop,
    check,
    openAccess,
  }
}
