// The overlay agent through the host: Start's steps (configuration, certificate, agent), Stop, the
// status the poll reports, and why the agent's last run ended.
import { ref, type Ref } from 'vue'
import { nebulaHost, type AgentExit, type NebulaCertificateDetails } from '@/bridge'
import { rejectionText } from '@/api/failure'
import { useDeviceStore, useLoadingStore } from '@/stores'
import { showPersistentError } from '@/ui/services'
import { useStatusPoll } from './timers'
import type { useCertificateLine } from './useCertificateLine'

export const certificateExpiredText = '证书已过期，连接已停止。请点击「启动」获取新证书。'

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

export interface AgentInputs {
  overlayIp: Readonly<Ref<string>>
  /** -1 until the first poll answers; then 0 (not running) or 1 (running). */
  agentStatus: Ref<number>
  /** This PC's overlay address, learned from the certificate. */
  pcOverlayIp: Ref<string>
  certificateLine: Pick<ReturnType<typeof useCertificateLine>, 'forget' | 'learn' | 'tick'>
  /** The agent has been launched: the reachability check begins. */
  onLaunched: () => void
  /** A poll found the agent not running. */
  onNotRunning: () => void
  /** A poll found the agent stopped that was not known to be stopped. */
  onStopped: () => void
  /** Every poll answer, after the others have seen it. */
  onPolled?: (status: number) => void
}

/** How often, and how long at most, a restart asks whether the stopped agent has ended. */
const endPollMs = 200
const endWaitMs = 10_000
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export function useAgent(inputs: AgentInputs) {
  const { overlayIp, agentStatus, pcOverlayIp, certificateLine } = inputs
  const deviceStore = useDeviceStore()
  const loading = useLoadingStore()

  const stoppedForExpiry = ref(false)
  /** While Start's steps run (its spinner is shown). */
  const starting = ref(false)
  const lastExit = ref<AgentExit>()
  // The agent's end reason that arrives after a new Start is dropped.
  let starts = 0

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
        certificateLine.tick()
        if (status === 0) {
          inputs.onNotRunning()
          if (before !== 0) {
            inputs.onStopped()
            learnWhyAgentStopped()
          }
        }
        inputs.onPolled?.(status)
      })
      .catch(() => {})
  }
  const statusPoll = useStatusPoll(pollStatus)

  /** The device type and ID that the cloud issues this PC's configuration for; undefined without them. */
  function configFor(): [string, string] | undefined {
    const record = deviceStore.device
    if (!record?.mac || !record.product) return undefined
    return [deviceType(record.product), record.mac]
  }

  /** Has the host download and store this PC's overlay configuration for the NAS. */
  async function downloadConfig(): Promise<void> {
    const target = configFor()
    if (!target) throw new Error('no device record')
    await nebulaHost().DownloadConfig(...target)
  }

  /** The stored configuration's certificate, as GetCert reads it; nothing is learned from it. */
  function readCertificate(): Promise<NebulaCertificateDetails> {
    return nebulaHost().GetCert()
  }

  /** Takes the certificate as the running one: the certificate line and this PC's overlay address. */
  function adoptCertificate(cert: NebulaCertificateDetails): void {
    certificateLine.learn(cert)
    if (Array.isArray(cert?.Ips)) {
      // Without an address of its own this PC cannot join; starting the agent would only fail later.
      if (cert.Ips.length === 0) throw new Error(noIpInCertificate)
      pcOverlayIp.value = pcOverlayAddress(cert.Ips)
    }
  }

  /** GoRun, and the status poll from then on. */
  async function launch(): Promise<void> {
    await nebulaHost().GoRun()
    statusPoll.ensureRunning()
  }

  /**
   * Ends the agent and waits until the host reports that none runs (a GoRun before that would find the
   * old one still running and start nothing). False when it did not end in time or `stillWanted` turned
   * false meanwhile.
   */
  async function stopAndWait(stillWanted: () => boolean): Promise<boolean> {
    const nebula = nebulaHost()
    await nebula.Stop()
    for (let waited = 0; waited <= endWaitMs; waited += endPollMs) {
      if (!stillWanted()) return false
      if ((await nebula.Status()) === 0) return stillWanted()
      await sleep(endPollMs)
    }
    return false
  }

  async function start(): Promise<void> {
    if (!overlayIp.value) return
    if (!configFor()) return

    starts++
    stoppedForExpiry.value = false
    certificateLine.forget()
    loading.start()
    starting.value = true
    try {
      await downloadConfig()
      adoptCertificate(await readCertificate())
      await nebulaHost().GoRun()
      inputs.onLaunched()
      statusPoll.ensureRunning()
    } catch (failure) {
      showPersistentError(rejectionText(failure))
    } finally {
      starting.value = false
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

  /** The certificate has ended while nobody else said so: the expiry text stands on the card. */
  function showExpired(): void {
    stoppedForExpiry.value = true
  }

  return {
    stoppedForExpiry,
    starting,
    lastExit,
    start,
    stop,
    downloadConfig,
    readCertificate,
    adoptCertificate,
    launch,
    stopAndWait,
    showExpired,
  }
}
