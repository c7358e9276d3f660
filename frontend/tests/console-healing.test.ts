// The console heals the connection by itself: the re-check on the host's events, the restart after
// 15 s of failing checks with its back-off, the certificate's renewal before its end, the switch that
// turns all of it off, and what the diagnostics report says about it. The host is a small fake agent
// on window.go (Stop ends it at once, GoRun starts it and answers two seconds later); the clock is fake.
process.env.TZ = 'Asia/Shanghai'

import { mount } from '@vue/test-utils'
import { createPinia, getActivePinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { NebulaCertificateDetails } from '@/bridge'
import { useDeviceStore, useMemberStore } from '@/stores'
import { usePreferenceStore } from '@/stores/preference'
import MainView from '@/views/MainView.vue'
import {
  recoveredText,
  recoveryDelayMs,
  recheckingText,
  recoveringText,
  renewalDueAt,
  renewedText,
} from '@/views/console/composables/useHealing'
import { useRemoteAccess } from '@/views/console/composables/useRemoteAccess'
import { stubHost } from './support/host'
import { watchPage } from './support/page'
import { kilnpodRecord } from './support/records'

const http = vi.hoisted(() => ({ cloudGet: vi.fn(), deviceGet: vi.fn(), devicePost: vi.fn() }))
vi.mock('@/api/cloud', async (original) => ({
  ...(await original<typeof import('@/api/cloud')>()),
  cloudGet: http.cloudGet,
  cloudPost: vi.fn(),
}))
vi.mock('@/api/device', () => ({ deviceGet: http.deviceGet, devicePost: http.devicePost }))

const record = kilnpodRecord()
/** 2026-12-14 12:00 in Shanghai. */
const noon = Date.parse('2026-12-14T12:00:00+08:00')
const minute = 60_000
const iso = (ms: number) => new Date(ms).toISOString().replace('.000Z', 'Z')

function certificate(notBefore: number, notAfter: number): NebulaCertificateDetails {
  return { Name: 'pc', Ips: ['10.1.0.5/16'], NotBefore: iso(notBefore), NotAfter: iso(notAfter) } as never
}

/** The agent as the host runs it: one at a time, Stop ends it, GoRun starts one and answers 2 s later. */
function fakeAgent() {
  let running = false
  const log: string[] = []
  let agents = 0
  let mostAtOnce = 0
  const host = stubHost({
    nebula: {
      GetCert: vi.fn().mockResolvedValue(certificate(noon, noon + 365 * 24 * 60 * minute)),
      GoRun: vi.fn(() => {
        log.push('GoRun')
        if (!running) {
          running = true
          agents++
          mostAtOnce = Math.max(mostAtOnce, 1)
        }
        return new Promise((resolve) => setTimeout(() => resolve(null), 2000))
      }),
      Stop: vi.fn(() => {
        log.push('Stop')
        running = false
        return Promise.resolve(null)
      }),
      Status: vi.fn(() => Promise.resolve(running ? 1 : 0)),
      DownloadConfig: vi.fn(() => {
        log.push('DownloadConfig')
        return Promise.resolve(null)
      }),
    },
  })
  return { ...host, log, started: () => agents, mostAtOnce: () => mostAtOnce, end: () => (running = false) }
}

let pingWorks = true
function answerDevice() {
  http.deviceGet.mockImplementation((path: string) => {
    if (path === '/vnet/info') return Promise.resolve({ ip: '10.1.0.1' })
    if (path === '/ping') return pingWorks ? Promise.resolve('pong') : Promise.reject(new Error('timeout'))
    return Promise.reject(new Error(`unexpected ${path}`))
  })
}
const pings = () => http.deviceGet.mock.calls.filter(([path]) => path === '/ping').length

let host: ReturnType<typeof fakeAgent>
let shown: ReturnType<typeof watchPage>

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(noon)
  localStorage.clear()
  setActivePinia(createPinia())
  useMemberStore().set({ avatar: '', id: 1, mobile: '', nickname: '', token: 'm-token' })
  useDeviceStore().set({ ...record })
  host = fakeAgent()
  pingWorks = true
  http.cloudGet.mockReset().mockResolvedValue({})
  http.deviceGet.mockReset()
  http.devicePost.mockReset().mockResolvedValue('{"currentRemote":"203.0.113.7:4242"}')
  answerDevice()
  shown = watchPage()
})
afterEach(() => {
  vi.clearAllTimers()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

/** A console whose Start has brought the NAS to "检查成功", with the poll reading 1. */
async function connectedConsole() {
  const access = useRemoteAccess()
  access.mount()
  await vi.advanceTimersByTimeAsync(0)
  const started = access.start()
  await vi.advanceTimersByTimeAsync(2000)
  await started
  await vi.advanceTimersByTimeAsync(1000)
  expect(access.checkLabel.value).toBe('检查成功')
  expect(access.agentStatus.value).toBe(1)
  host.log.length = 0
  return access
}

describe('timings', () => {
  it.each([
    [1, 30_000],
    [2, 60_000],
    [3, 60_000],
    [7, 60_000],
  ])('after restart %d the next comes %d ms later', (attempt, ms) => {
    expect(recoveryDelayMs(attempt)).toBe(ms)
  })

  it.each([
    ['a year', { notBefore: noon, notAfter: noon + 365 * 24 * 60 * minute }, 10 * minute],
    ['three minutes', { notBefore: noon, notAfter: noon + 3 * minute }, 18_000],
    ['an hour and forty minutes', { notBefore: noon, notAfter: noon + 100 * minute }, 10 * minute],
    ['unknown start', { notAfter: noon + 3 * minute }, 10 * minute],
  ])('a certificate valid %s is renewed this long before its end', (_, validity, lead) => {
    expect(validity.notAfter - renewalDueAt(validity)).toBe(lead)
  })
})

describe('re-check on host events', () => {
  it.each(['power.resumed', 'network.changed'])(
    '%s while running re-checks at once with its own text',
    async (name) => {
      const access = await connectedConsole()
      const before = pings()
      pingWorks = false
      host.emit(name, null)
      expect(access.healing.value).toBe('rechecking')
      expect(access.checkLabel.value).toBe(recheckingText)
      expect(pings()).toBe(before + 1)
      pingWorks = true
      await vi.advanceTimersByTimeAsync(200)
      expect(access.checkLabel.value).toBe('检查成功')
      expect(access.healing.value).toBe('idle')
      expect(host.log).toEqual([])
    },
  )

  it('counts an agent that reached the NAS as running before the first poll has answered', async () => {
    const access = useRemoteAccess()
    access.mount()
    await vi.advanceTimersByTimeAsync(0)
    const started = access.start()
    await vi.advanceTimersByTimeAsync(2000)
    await started
    expect(access.agentStatus.value).toBe(-1)
    expect(access.checkLabel.value).toBe('检查成功')
    const before = pings()
    host.emit('network.changed', {})
    expect(access.checkLabel.value).toBe(recheckingText)
    expect(pings()).toBe(before + 1)
  })

  it('an event before any check reached the NAS, while no poll has answered, is not acted on', async () => {
    pingWorks = false
    const access = useRemoteAccess()
    access.mount()
    await vi.advanceTimersByTimeAsync(0)
    const started = access.start()
    await vi.advanceTimersByTimeAsync(2000)
    await started
    expect(access.agentStatus.value).toBe(-1)
    host.emit('network.changed', {})
    expect(access.healing.value).toBe('idle')
  })

  it("agent.peerLost counts only for the NAS's overlay address", async () => {
    const access = await connectedConsole()
    const before = pings()
    host.emit('agent.peerLost', { vpnIp: '10.1.0.9' })
    expect(pings()).toBe(before)
    host.emit('agent.peerLost', { vpnIp: '10.1.0.1' })
    expect(pings()).toBe(before + 1)
    await vi.advanceTimersByTimeAsync(0)
    expect(access.checkLabel.value).toBe('检查成功')
  })

  it('is ignored while the agent does not run, and after 停止', async () => {
    const access = await connectedConsole()
    access.stop()
    await vi.advanceTimersByTimeAsync(1000)
    const before = pings()
    host.emit('network.changed', null)
    expect(pings()).toBe(before)
    expect(access.checkLabel.value).toBe('')
  })
})

/** The tunnel dies under a connected console: pings fail, and an event makes the console notice. */
async function interrupted() {
  const access = await connectedConsole()
  pingWorks = false
  host.emit('network.changed', null)
  return access
}

describe('recovery', () => {
  it('restarts the agent after 15 s of failing checks, once, without a download, then shows the time taken', async () => {
    const access = await interrupted()
    await vi.advanceTimersByTimeAsync(14_900)
    expect(host.log).toEqual([])
    expect(access.checkLabel.value).toBe(recheckingText)
    await vi.advanceTimersByTimeAsync(100)
    expect(access.healing.value).toBe('recovering')
    expect(access.checkLabel.value).toBe(recoveringText)
    await vi.advanceTimersByTimeAsync(2000)
    expect(host.log).toEqual(['Stop', 'GoRun'])
    expect(host.started()).toBe(2)
    pingWorks = true
    await vi.advanceTimersByTimeAsync(200)
    expect(access.healing.value).toBe('recovered')
    expect(access.checkLabel.value).toBe(recoveredText(2))
    await vi.advanceTimersByTimeAsync(9_900)
    expect(access.checkLabel.value).toBe(recoveredText(2))
    await vi.advanceTimersByTimeAsync(100)
    expect(access.checkLabel.value).toBe('检查成功')
    expect(access.healing.value).toBe('idle')
    expect(shown.errors()).toEqual([])
  })

  it('counts the 15 s from the sending of the first failed probe, also when each waits its 10 s', async () => {
    const access = await connectedConsole()
    http.deviceGet.mockImplementation((path: string) =>
      path === '/ping'
        ? new Promise((_, reject) => setTimeout(() => reject(new Error('timeout of 10000ms exceeded')), 10_000))
        : Promise.reject(new Error(`unexpected ${path}`)),
    )
    host.emit('power.resumed', null)
    await vi.advanceTimersByTimeAsync(14_900)
    expect(access.healing.value).toBe('rechecking')
    await vi.advanceTimersByTimeAsync(100)
    expect(access.healing.value).toBe('recovering')
    await vi.advanceTimersByTimeAsync(0)
    expect(host.log).toEqual(['Stop', 'GoRun'])
  })

  it('tries again 30 s, then 60 s, then every 60 s after each restart while the NAS stays away', async () => {
    const access = await interrupted()
    const restarts: number[] = []
    let seen = 0
    for (let t = 0; t <= 300_000; t += 500) {
      await vi.advanceTimersByTimeAsync(500)
      const now = host.log.filter((call) => call === 'GoRun').length
      if (now > seen) restarts.push(t + 500)
      seen = now
    }
    // The first restart's GoRun answers 2 s after 15 s: the next starts 30 s after that, and so on.
    const gaps = restarts.slice(1).map((at, i) => at - restarts[i])
    expect(restarts[0]).toBe(15_000)
    expect(gaps.slice(0, 4)).toEqual([32_000, 62_000, 62_000, 62_000])
    expect(host.mostAtOnce()).toBe(1)
    // Stop and GoRun alternate: every restart ends the agent before it starts the next.
    expect(host.log.join(' ')).toMatch(/^(Stop GoRun ?)+$/)
    expect(access.checkLabel.value).toBe(recoveringText)
  })

  it('does not restart after the user pressed 停止, also with an attempt due', async () => {
    const access = await interrupted()
    await vi.advanceTimersByTimeAsync(15_000 + 2000)
    expect(host.log).toEqual(['Stop', 'GoRun'])
    await vi.advanceTimersByTimeAsync(1000)
    access.stop()
    await vi.advanceTimersByTimeAsync(5 * minute)
    expect(host.log).toEqual(['Stop', 'GoRun', 'Stop'])
    expect(access.healing.value).toBe('idle')
  })

  it('downloads first when the certificate is in its last 10 minutes', async () => {
    host.nebula.GetCert.mockResolvedValue(certificate(noon - 600 * minute, noon + 9 * minute))
    await interrupted()
    await vi.advanceTimersByTimeAsync(15_000 + 2000)
    expect(host.log).toEqual(['Stop', 'DownloadConfig', 'GoRun'])
  })

  it('never restarts with an expired certificate', async () => {
    host.nebula.GetCert.mockResolvedValue(certificate(noon - 60 * minute, noon + 10_000))
    const access = await interrupted()
    await vi.advanceTimersByTimeAsync(15_000 + 2000)
    expect(host.log).not.toContain('Stop')
    expect(host.log).not.toContain('GoRun')
    expect(access.healing.value).not.toBe('recovering')
  })
})

describe('renewal', () => {
  it('downloads a tenth of the life before the end, restarts with the later certificate and says until when', async () => {
    host.nebula.GetCert.mockResolvedValue(certificate(noon, noon + 3 * minute))
    const access = await connectedConsole()
    await vi.advanceTimersByTimeAsync(3 * minute - 18_000 - 3000 - 1000)
    expect(host.log).toEqual([])
    const renewedEnd = noon + 6 * minute
    host.nebula.GetCert.mockResolvedValue(certificate(noon + 2 * minute, renewedEnd))
    await vi.advanceTimersByTimeAsync(1000)
    expect(access.healing.value).toBe('renewing')
    await vi.advanceTimersByTimeAsync(3000)
    expect(host.log).toEqual(['DownloadConfig', 'Stop', 'GoRun'])
    expect(access.renewal.value).toBe(renewedText(renewedEnd))
    expect(access.renewal.value).toBe('证书已自动续期，有效期至：2026-12-14 12:06')
    expect(access.certificate.value?.until).toBe('证书有效期至：2026-12-14 12:06')
    expect(access.healing.value).toBe('idle')
    await vi.advanceTimersByTimeAsync(1000)
    expect(access.checkLabel.value).toBe('检查成功')
    expect(access.pageReport()).toMatch(/renewal: agent restarted with the certificate valid until 2026-12-14 12:06/)
  })

  it('keeps the running agent and tries every minute while the cloud refuses, until the certificate ends', async () => {
    host.nebula.GetCert.mockResolvedValue(certificate(noon, noon + 3 * minute))
    host.nebula.DownloadConfig.mockResolvedValueOnce(null).mockRejectedValue(
      'download failed: Unexpected status code 500',
    )
    const access = await connectedConsole()
    await vi.advanceTimersByTimeAsync(4 * minute)
    // Start's download; the renewal's at 2:42 after noon; none at 3:42, after the end.
    expect(host.nebula.DownloadConfig).toHaveBeenCalledTimes(2)
    expect(host.nebula.Stop).not.toHaveBeenCalled()
    expect(access.pageReport()).toContain('renewal: failed: download failed: Unexpected status code 500')
  })

  it('retries a minute later when the cloud hands out no later certificate', async () => {
    host.nebula.GetCert.mockResolvedValue(certificate(noon - 100 * minute, noon + 10 * minute))
    // Start's download, then the renewal's at the first poll, due at once.
    await connectedConsole()
    expect(host.nebula.DownloadConfig).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(59_000)
    expect(host.nebula.DownloadConfig).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(1000)
    expect(host.nebula.DownloadConfig).toHaveBeenCalledTimes(3)
    expect(host.nebula.Stop).not.toHaveBeenCalled()
  })

  it('a refused member token (401) ends the sign-in as the cloud client does, and renewal stops', async () => {
    host.nebula.GetCert.mockResolvedValue(certificate(noon - 100 * minute, noon + 10 * minute))
    host.nebula.DownloadConfig.mockResolvedValueOnce(null).mockRejectedValue(
      'download failed: Unexpected status code 401',
    )
    await connectedConsole()
    expect(shown.warnings().map(([text]) => text)).toEqual(['登录已过期，请重新登录'])
    expect(localStorage.length).toBe(0)
    await vi.advanceTimersByTimeAsync(5 * minute)
    expect(host.nebula.DownloadConfig).toHaveBeenCalledTimes(2)
  })
})

describe('switched off', () => {
  it('is remembered in the stored preference, beside the list order', () => {
    localStorage.setItem('preference', JSON.stringify({ listOrder: ['name', 'desc'] }))
    setActivePinia(createPinia())
    expect(usePreferenceStore().autoRecover).toBe(true)
    usePreferenceStore().setAutoRecover(false)
    expect(JSON.parse(localStorage.getItem('preference')!)).toEqual({ listOrder: ['name', 'desc'], autoRecover: false })
    setActivePinia(createPinia())
    expect(usePreferenceStore().autoRecover).toBe(false)
    expect(usePreferenceStore().listOrder).toEqual(['name', 'desc'])
  })

  it('does nothing of its own: no re-check, no restart, no renewal, no timer', async () => {
    host.nebula.GetCert.mockResolvedValue(certificate(noon, noon + 3 * minute))
    usePreferenceStore().setAutoRecover(false)
    const access = await connectedConsole()
    const before = pings()
    host.emit('network.changed', null)
    host.emit('agent.peerLost', { vpnIp: '10.1.0.1' })
    expect(pings()).toBe(before)
    expect(vi.getTimerCount()).toBe(1) // the status poll alone
    pingWorks = false
    access.check()
    await vi.advanceTimersByTimeAsync(2 * minute)
    expect(host.log).toEqual([])
    expect(access.checkLabel.value).toBe('检查失败')
    expect(access.healing.value).toBe('idle')
  })

  it('switching off during a recovery ends it', async () => {
    const access = await interrupted()
    await vi.advanceTimersByTimeAsync(15_000 + 2000)
    access.setAutoRecover(false)
    await vi.advanceTimersByTimeAsync(5 * minute)
    expect(host.log).toEqual(['Stop', 'GoRun'])
    expect(access.healing.value).toBe('idle')
  })
})

describe('on the card', () => {
  it('shows the switch, on by default, and the recovery on the check button', async () => {
    const wrapper = mountConsoleView()
    await vi.advanceTimersByTimeAsync(0)
    const toggle = wrapper.get('[data-test="auto-recover"]')
    expect(toggle.text()).toBe('自动恢复连接')
    expect(toggle.get('[role="switch"]').attributes('aria-checked')).toBe('true')
    await toggle.get('[role="switch"]').trigger('click')
    expect(usePreferenceStore().autoRecover).toBe(false)
  })
})

function mountConsoleView() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: MainView }] })
  return mount(MainView, { global: { plugins: [getActivePinia()!, router] } })
}

describe('diagnostics', () => {
  it('lists the recovery with its times and outcome', async () => {
    const access = await interrupted()
    await vi.advanceTimersByTimeAsync(15_000 + 2000)
    pingWorks = true
    await vi.advanceTimersByTimeAsync(1000)
    const report = access.pageReport()
    expect(report).toContain('automatic recovery: on')
    expect(report).toMatch(/ {2}2026-12-14 12:00:0\d re-check: network\.changed/)
    expect(report).toMatch(/ {2}2026-12-14 12:00:\d\d recovery: the check kept failing for 15 s/)
    expect(report).toMatch(/recovery attempt 1: agent restarted/)
    expect(report).toMatch(/recovery: recovered after 2 s \(1 restart\)/)
  })
})
