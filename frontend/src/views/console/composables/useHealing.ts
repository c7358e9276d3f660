// The connection heals itself, while the switch "自动恢复连接" is on: a re-check when the host reports
// what the page cannot see (a resume from sleep, a network change, the agent losing the NAS), a
// restart of the agent when the check keeps failing after the tunnel had been up, and the
// certificate's renewal before it ends. Switched off, nothing here sends a request or sets a timer.
import { computed, ref, watch, type Ref } from 'vue'
import { hostEventNames, type NebulaCertificateDetails, type PeerLost } from '@/bridge'
import { expireSignIn } from '@/api/cloud'
import { rejectionText } from '@/api/failure'
import { localMinute, parseHostTime } from '@/views/console/certificateLife'
import type { TimedResult } from '@/views/console/diagnostics'

export type HealingPhase = 'idle' | 'rechecking' | 'recovering' | 'recovered' | 'renewing'

export const autoRecoverLabel = '自动恢复连接'
export const recheckingText = '网络已变化，正在重新检查…'
export const recoveringText = '连接已中断，正在自动恢复…'
export const recoveredText = (seconds: number) => `连接已恢复（用时 ${seconds} 秒）`
export const renewedText = (notAfter: number) => `证书已自动续期，有效期至：${localMinute(notAfter)}`

/** How long the check must keep failing before the agent is restarted. */
export const failingBeforeRecoveryMs = 15_000
/** The pause after each restart that has not brought the NAS back: the first, the second, all later. */
export const recoveryBackoffMs = [30_000, 60_000] as const
export const laterRecoveryMs = 60_000
/** How long the recovered text stands before the check text returns. */
export const recoveredShownMs = 10_000
/** A restart downloads a new configuration only when its certificate has less than this left. */
export const recoveryDownloadWithinMs = 10 * 60_000
/** Renewal: this much before the end (or a tenth of the certificate's life, if shorter)… */
export const renewalLeadMs = 10 * 60_000
/** …and again this often while no later certificate has come. */
export const renewalRetryMs = 60_000
/** The diagnostics file lists at most this many recoveries and renewals, the latest. */
const journalLength = 50

/** The pause after restart number `attempt` (1 for the first) before the next. */
export function recoveryDelayMs(attempt: number): number {
  return recoveryBackoffMs[attempt - 1] ?? laterRecoveryMs
}

/** When a certificate valid from `notBefore` (if known) to `notAfter` is to be renewed. */
export function renewalDueAt(validity: { notBefore?: number; notAfter: number }): number {
  const life = validity.notBefore === undefined ? Infinity : validity.notAfter - validity.notBefore
  return validity.notAfter - Math.min(renewalLeadMs, life / 10)
}

/** The HTTP status of the host's refused download ("download failed: Unexpected status code 401"). */
function refusedWith(failure: unknown): number | undefined {
  const match = /^download failed: Unexpected status code (\d+)$/.exec(rejectionText(failure))
  return match ? Number(match[1]) : undefined
}

export interface HealingAgent {
  downloadConfig(): Promise<void>
  readCertificate(): Promise<NebulaCertificateDetails>
  /** Takes the certificate as the running one; throws when it names no address for this PC. */
  adoptCertificate(cert: NebulaCertificateDetails): void
  launch(): Promise<void>
  stopAndWait(stillWanted: () => boolean): Promise<boolean>
  showExpired(): void
}

export interface HealingInputs {
  enabled: Readonly<Ref<boolean>>
  overlayIp: Readonly<Ref<string>>
  agentStatus: Readonly<Ref<number>>
  /** The last probe found the NAS answering. */
  checked: Readonly<Ref<boolean>>
  /** The running certificate's validity, when known. */
  validity: Readonly<Ref<{ notBefore?: number; notAfter: number } | undefined>>
  signedIn: () => boolean
  check: () => void
  agent: HealingAgent
}

export function useHealing(inputs: HealingInputs) {
  const { enabled, overlayIp, agentStatus, checked, validity, agent } = inputs

  const healing = ref<HealingPhase>('idle')
  const recoveredSeconds = ref(0)
  /** "证书已自动续期…" after the last renewal, until the agent stops. */
  const renewal = ref('')
  const journal = ref<TimedResult[]>([])

  // Bumped by the user's Start and Stop and by the switch: an attempt under way gives up at its next step.
  let session = 0
  let userStopped = false
  /** A check has succeeded since the agent was last started: a failure now is an interruption. */
  let wasUp = false
  /** A recovery or a renewal is under way; one at a time. */
  let busy = false
  let attempts = 0
  let recoveryBegan = 0
  let renewalNotBefore = 0
  /** A restart has launched the agent; its check waits for the poll to see it run, if it had not yet. */
  let checkWhenRunning = false
  let failingTimer: ReturnType<typeof setTimeout> | undefined
  let attemptTimer: ReturnType<typeof setTimeout> | undefined
  let recoveredTimer: ReturnType<typeof setTimeout> | undefined

  function note(text: string): void {
    journal.value = [...journal.value.slice(1 - journalLength), { text, at: Date.now() }]
  }

  function clearTimers(): void {
    clearTimeout(failingTimer)
    clearTimeout(attemptTimer)
    clearTimeout(recoveredTimer)
    failingTimer = attemptTimer = recoveredTimer = undefined
  }

  /** Everything under way is dropped; nothing heals until the next reason. */
  function settle(): void {
    session++
    checkWhenRunning = false
    clearTimers()
    busy = false
    healing.value = 'idle'
  }

  const certificateEnded = () => {
    const end = validity.value?.notAfter
    return end !== undefined && Date.now() > end
  }
  const mayHeal = () => enabled.value && !userStopped && !certificateEnded()
  /**
   * The agent runs: the poll says so, or, before its first answer (up to a second after GoRun), a check
   * has reached the NAS through it.
   */
  const agentRuns = () => agentStatus.value === 1 || (agentStatus.value === -1 && wasUp)

  /** The check after a restart; the check itself does nothing while the poll still reads 0. */
  function checkLaunched(): void {
    checkWhenRunning = agentStatus.value !== 1
    inputs.check()
  }

  // ---- recovery --------------------------------------------------------------------------------

  function beginRecovery(): void {
    if (!mayHeal() || busy || !agentRuns() || checked.value) return
    healing.value = 'recovering'
    recoveryBegan = Date.now()
    attempts = 0
    note('recovery: the check kept failing for 15 s; restarting the agent')
    void attempt()
  }

  async function attempt(): Promise<void> {
    attemptTimer = undefined
    if (healing.value !== 'recovering' || busy) return
    if (!mayHeal()) {
      if (certificateEnded()) agent.showExpired()
      note(`recovery: given up (${userStopped ? 'stopped by the user' : 'the certificate has ended'})`)
      return settle()
    }
    busy = true
    attempts++
    const own = session
    const current = () => own === session
    try {
      if (!(await agent.stopAndWait(current))) {
        if (current()) note(`recovery attempt ${attempts}: the agent did not end`)
        return
      }
      const end = validity.value?.notAfter
      if (end !== undefined && end - Date.now() < recoveryDownloadWithinMs) await agent.downloadConfig()
      if (!current()) return
      const cert = await agent.readCertificate()
      if (!current()) return
      agent.adoptCertificate(cert)
      if (certificateEnded()) {
        agent.showExpired()
        note(`recovery attempt ${attempts}: the certificate has ended; the agent stays stopped`)
        return settle()
      }
      await agent.launch()
      if (!current()) return
      note(`recovery attempt ${attempts}: agent restarted`)
      checkLaunched()
    } catch (failure) {
      if (current()) note(`recovery attempt ${attempts}: failed: ${rejectionText(failure)}`)
    } finally {
      if (current()) {
        busy = false
        if (healing.value === 'recovering') attemptTimer = setTimeout(attempt, recoveryDelayMs(attempts))
      }
    }
  }

  function recovered(): void {
    clearTimeout(attemptTimer)
    attemptTimer = undefined
    recoveredSeconds.value = Math.max(1, Math.round((Date.now() - recoveryBegan) / 1000))
    healing.value = 'recovered'
    note(`recovery: recovered after ${recoveredSeconds.value} s (${attempts} restart${attempts === 1 ? '' : 's'})`)
    recoveredTimer = setTimeout(() => {
      recoveredTimer = undefined
      if (healing.value === 'recovered') healing.value = 'idle'
    }, recoveredShownMs)
  }

  // ---- renewal ---------------------------------------------------------------------------------

  function renewalDue(): boolean {
    const running = validity.value
    if (!running || !mayHeal() || busy || healing.value === 'recovering') return false
    if (!agentRuns() || !inputs.signedIn()) return false
    const now = Date.now()
    return now >= renewalDueAt(running) && now >= renewalNotBefore
  }

  async function renew(): Promise<void> {
    const runningEnd = validity.value?.notAfter ?? 0
    busy = true
    healing.value = 'renewing'
    const own = session
    const current = () => own === session
    try {
      await agent.downloadConfig()
      const cert = await agent.readCertificate()
      if (!current()) return
      const end = parseHostTime(cert?.NotAfter)
      if (end === undefined || end <= runningEnd) {
        renewalNotBefore = Date.now() + renewalRetryMs
        note('renewal: the cloud gave no later certificate; trying again in a minute')
        return
      }
      if (!(await agent.stopAndWait(current))) {
        renewalNotBefore = Date.now() + renewalRetryMs
        if (current()) note('renewal: the agent did not end; trying again in a minute')
        return
      }
      agent.adoptCertificate(cert)
      await agent.launch()
      if (!current()) return
      renewal.value = renewedText(end)
      note(`renewal: agent restarted with the certificate valid until ${localMinute(end)}`)
      checkLaunched()
    } catch (failure) {
      if (!current()) return
      renewalNotBefore = Date.now() + renewalRetryMs
      note(`renewal: failed: ${rejectionText(failure)}; trying again in a minute`)
      // The cloud client's rule for a member token it no longer takes holds here too.
      if (refusedWith(failure) === 401) {
        renewalNotBefore = Infinity
        expireSignIn()
      }
    } finally {
      if (current()) {
        busy = false
        if (healing.value === 'renewing') healing.value = 'idle'
      }
    }
  }

  // ---- what the rest of the console reports --------------------------------------------------

  /**
   * A probe has failed: once the tunnel had been up, 15 s of failing from the first failed probe's
   * sending recovers. A first connection is left
   * alone: it may take a minute or two, as the card says.
   */
  function probeFailed(sentAt: number): void {
    if (!mayHeal() || busy || failingTimer || healing.value === 'recovering' || !wasUp) return
    // The check has been failing since this probe went out (it may have waited its 10 s).
    failingTimer = setTimeout(
      () => {
        failingTimer = undefined
        beginRecovery()
      },
      Math.max(0, sentAt + failingBeforeRecoveryMs - Date.now()),
    )
  }

  function probeSucceeded(): void {
    wasUp = true
    clearTimeout(failingTimer)
    failingTimer = undefined
    if (healing.value === 'recovering') recovered()
    else if (healing.value === 'rechecking') healing.value = 'idle'
  }

  /** Each answer of the status poll. */
  function polled(status: number): void {
    if (status === 0 && !busy) {
      // The agent has ended (the user, the expiry stop, or by itself): what it had no longer counts.
      wasUp = false
      renewal.value = ''
      clearTimeout(failingTimer)
      failingTimer = undefined
      if (healing.value === 'rechecking') healing.value = 'idle'
    }
    if (status === 1 && checkWhenRunning) {
      checkWhenRunning = false
      inputs.check()
    }
    if (renewalDue()) void renew()
  }

  /** A host event: the path to the NAS may have changed under the running agent. */
  function hostEvent(name: string, data: unknown): void {
    if (!mayHeal() || busy || !agentRuns()) return
    if (healing.value === 'recovering') return
    if (name === hostEventNames.peerLost && (data as PeerLost | null)?.vpnIp !== overlayIp.value) return
    clearTimeout(recoveredTimer)
    recoveredTimer = undefined
    healing.value = 'rechecking'
    note(`re-check: ${name}`)
    inputs.check()
  }

  /** Listens for the host's events, when the host has them; once per page load. */
  function mount(): void {
    const events = window.go?.events
    if (!events) return
    for (const name of Object.values(hostEventNames)) events.on(name, (data) => hostEvent(name, data))
  }

  /** The user pressed "启动": healing may begin afresh with this run. */
  function userStart(): void {
    settle()
    userStopped = false
    wasUp = false
    renewalNotBefore = 0
    renewal.value = ''
  }

  /** The user pressed "停止": nothing restarts the agent until the next Start. */
  function userStop(): void {
    settle()
    userStopped = true
  }

  watch(enabled, (on) => {
    if (!on) settle()
  })

  /** What the check button says instead of the check text while the console heals; empty otherwise. */
  const healingText = computed(() => {
    if (healing.value === 'rechecking') return recheckingText
    if (healing.value === 'recovering') return recoveringText
    if (healing.value === 'recovered') return recoveredText(recoveredSeconds.value)
    return ''
  })

  return {
    healing,
    healingText,
    renewal,
    journal,
    mount,
    probeFailed,
    probeSucceeded,
    polled,
    hostEvent,
    userStart,
    userStop,
  }
}
