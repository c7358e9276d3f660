// The console's explanations of the connection: the way the tunnel runs and its round trip, the
// certificate's lifetime, why the agent stopped, whether the NAS's shares answer, and the diagnostics
// file. Host objects are stubbed on window.go and both HTTP clients are replaced, as in the console's
// own tests; the clock is fake, in a fixed zone, so times and the once-a-minute rule are exact.
process.env.TZ = 'Asia/Shanghai'

import { mount } from '@vue/test-utils'
import { lightTheme } from 'naive-ui'
import { createPinia, getActivePinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { AgentExit, NebulaCertificateDetails } from '@/bridge'
import { useDeviceStore, useMemberStore } from '@/stores'
import MainView from '@/views/MainView.vue'
import { useRemoteAccess } from '@/views/console/composables/useRemoteAccess'
import { stubHost } from './support/host'
import { watchPage } from './support/page'
import { kilnpodRecord } from './support/records'

const http = vi.hoisted(() => ({ cloudGet: vi.fn(), deviceGet: vi.fn(), devicePost: vi.fn() }))
vi.mock('@/api/cloud', () => ({ cloudGet: http.cloudGet, cloudPost: vi.fn() }))
vi.mock('@/api/device', () => ({ deviceGet: http.deviceGet, devicePost: http.devicePost }))

const memberToken = 'member-secret-7f3a9c'
const deviceToken = 'device-secret-41be02'
const record = kilnpodRecord({ token: deviceToken })
/** 2026-12-14 12:00 in Shanghai. */
const noon = Date.parse('2026-12-14T12:00:00+08:00')
const hour = 3600_000
const day = 24 * hour

function certificate(notAfter: unknown): NebulaCertificateDetails {
  return { Name: 'pc', Ips: ['10.1.0.5/16'], NotAfter: notAfter } as unknown as NebulaCertificateDetails
}

function stubConsoleHost() {
  return stubHost({
    app: {
      ProbeTcp: vi.fn().mockResolvedValue(12),
      SaveDiagnostics: vi.fn().mockResolvedValue('/home/u/.orvantis-vnet/diagnostics-20261214-120000.txt'),
    },
    nebula: {
      GetCert: vi.fn().mockResolvedValue(certificate('2027-12-14T12:00:00+08:00')),
      LastExit: vi.fn().mockResolvedValue({ reason: 'stopped', detail: '' } satisfies AgentExit),
    },
  })
}

/** `deviceGet` answers by path: /vnet/info with the overlay IP, /ping as `ping` says. */
function answerDevice(ping: () => Promise<unknown>) {
  http.deviceGet.mockImplementation((path: string) => {
    if (path === '/vnet/info') return Promise.resolve({ ip: '10.1.0.1' })
    if (path === '/ping') return ping()
    return Promise.reject(new Error(`unexpected ${path}`))
  })
}
const pongAfter = (ms: number) => () => new Promise((resolve) => setTimeout(() => resolve('pong'), ms))
const tunnelReport = (report: object) => http.devicePost.mockResolvedValue(JSON.stringify(report))

let host: ReturnType<typeof stubConsoleHost>
let shown: ReturnType<typeof watchPage>

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(noon)
  setActivePinia(createPinia())
  useMemberStore().set({ avatar: '', id: 1, mobile: '', nickname: '', token: memberToken })
  useDeviceStore().set({ ...record })
  host = stubConsoleHost()
  http.cloudGet.mockReset().mockResolvedValue({})
  http.deviceGet.mockReset()
  http.devicePost.mockReset()
  tunnelReport({ currentRemote: '203.0.113.7:4242', currentRelaysToMe: [], currentRelaysThroughMe: [] })
  answerDevice(pongAfter(0))
  shown = watchPage()
})
afterEach(() => {
  vi.clearAllTimers()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

/** A console whose agent runs and whose first check has passed (unless the ping says otherwise). */
async function startedConsole() {
  const access = useRemoteAccess()
  access.mount()
  await vi.advanceTimersByTimeAsync(0)
  await access.start()
  await vi.advanceTimersByTimeAsync(0)
  return access
}

/** The agent stops: the next poll reads 0. */
async function agentStops() {
  host.nebula.Status.mockResolvedValue(0)
  await vi.advanceTimersByTimeAsync(1000)
}

describe('the way the tunnel runs', () => {
  it.each([
    [
      'an adapter address of this PC: no translation between',
      { currentRemote: '192.168.1.5:51820' },
      '链路类型：局域网直连',
    ],
    ['an adapter address without a port', { currentRemote: '192.168.1.5' }, '链路类型：局域网直连'],
    ['an address this PC does not have: through NAT', { currentRemote: '203.0.113.7:4242' }, '链路类型：穿透直连'],
    ['an IPv6 address, which no adapter lists', { currentRemote: '[fd00::5]:4242' }, '链路类型：穿透直连'],
    [
      'a current link together with relays: the link wins',
      { currentRemote: '192.168.1.5:1', currentRelaysToMe: ['10.1.0.9'] },
      '链路类型：局域网直连',
    ],
    [
      'no current link, relays to this PC',
      { currentRelaysToMe: ['10.1.0.9'], currentRelaysThroughMe: [] },
      '链路类型：中继转发',
    ],
    [
      'no current link, relays through this PC',
      { currentRemote: null, currentRelaysThroughMe: ['10.1.0.9'] },
      '链路类型：中继转发',
    ],
    ['no current link, empty relay lists', { currentRelaysToMe: [], currentRelaysThroughMe: [] }, ''],
    ['no current link, relays that are not a list', { currentRelaysToMe: '10.1.0.9' }, ''],
    ['no fields at all', {}, ''],
  ])('%s', async (_case, report, text) => {
    tunnelReport(report)
    const access = await startedConsole()
    expect(access.checked.value).toBe(true)
    expect(access.linkKindText.value).toBe(text)
  })

  it('a report that does not parse keeps the way known before', async () => {
    vi.spyOn(console, 'debug').mockImplementation(() => {})
    const access = await startedConsole()
    expect(access.linkKindText.value).toBe('链路类型：穿透直连')
    http.devicePost.mockResolvedValue('not json')
    access.check()
    await vi.advanceTimersByTimeAsync(0)
    expect(access.linkKindText.value).toBe('链路类型：穿透直连')
  })

  it("the round trip is the successful probe's own time, rounded, renewed at each success", async () => {
    answerDevice(pongAfter(37))
    const access = await startedConsole()
    await vi.advanceTimersByTimeAsync(37)
    expect(access.roundTripMs.value).toBe(37)
    answerDevice(pongAfter(120))
    access.check()
    await vi.advanceTimersByTimeAsync(120)
    expect(access.roundTripMs.value).toBe(120)
  })

  it('the failed probes before a success do not count in its time', async () => {
    let pings = 0
    answerDevice(() => (++pings < 3 ? Promise.reject(new Error('Network Error')) : pongAfter(8)()))
    const access = await startedConsole()
    await vi.advanceTimersByTimeAsync(400 + 8)
    expect(access.checkText.value).toBe('检查成功')
    expect(access.roundTripMs.value).toBe(8)
  })

  it('shows on the card only while the check text is 检查成功, and goes with the agent', async () => {
    tunnelReport({ currentRemote: '192.168.1.5:51820' })
    const { card, wrapper } = await openScreen()
    await card('start').trigger('click')
    await vi.advanceTimersByTimeAsync(1000)
    expect(card('link-kind').text()).toBe('链路类型：局域网直连')
    expect(card('round-trip').text()).toBe('往返延迟：0 ms')
    // Below the current link, above the local networks.
    const agentText = card('agent-card').text()
    expect(agentText.indexOf('当前链路：192.168.1.5:51820')).toBeLessThan(agentText.indexOf('链路类型：'))
    expect(agentText.indexOf('往返延迟：')).toBeLessThan(agentText.indexOf('本地网络：'))

    answerDevice(() => new Promise(() => {}))
    await card('check').trigger('click')
    expect(card('check').text()).toBe('检查中...')
    expect(card('link-kind').exists()).toBe(false)
    expect(card('round-trip').exists()).toBe(false)
    expect(card('smb').exists()).toBe(false)

    await agentStops()
    expect(card('link-kind').exists()).toBe(false)
    wrapper.unmount()
  })
})

describe('the certificate line', () => {
  it.each([
    ['a year left: the date alone', '2027-12-14T12:00:00+08:00', '证书有效期至：2027-12-14 12:00', '', false],
    ['exactly 7 days left: no warning yet', '2026-12-21T12:00:00+08:00', '证书有效期至：2026-12-21 12:00', '', false],
    ['6 days and 5 hours left', '2026-12-20T17:00:00+08:00', '证书有效期至：2026-12-20 17:00', '（剩余 6 天）', true],
    ['exactly 1 day left', '2026-12-15T12:00:00+08:00', '证书有效期至：2026-12-15 12:00', '（剩余 1 天）', true],
    [
      '23 hours 59 minutes left',
      '2026-12-15T11:59:00+08:00',
      '证书有效期至：2026-12-15 11:59',
      '（剩余 23 小时）',
      true,
    ],
    ['half an hour left', '2026-12-14T12:30:00+08:00', '证书有效期至：2026-12-14 12:30', '（剩余 0 小时）', true],
    [
      'expired an hour ago: the date, in the warning colour',
      '2026-12-14T11:00:00+08:00',
      '证书有效期至：2026-12-14 11:00',
      '',
      true,
    ],
    ['UTC with a fraction, shown in local time', '2026-12-31T16:05:30.5Z', '证书有效期至：2027-01-01 00:05', '', false],
    ['another zone, shown in local time', '2027-03-01T08:00:00-05:00', '证书有效期至：2027-03-01 21:00', '', false],
  ])('%s', async (_case, notAfter, until, remaining, warn) => {
    host.nebula.GetCert.mockResolvedValue(certificate(notAfter))
    const access = await startedConsole()
    expect(access.certificate.value).toMatchObject({ until, remaining, warn })
  })

  it.each([[''], ['soon'], ['14/12/2027'], [undefined], [1797_000_000]])(
    'a NotAfter of %j gives no line',
    async (notAfter) => {
      host.nebula.GetCert.mockResolvedValue(certificate(notAfter))
      const access = await startedConsole()
      expect(access.certificate.value).toBeUndefined()
    },
  )

  it('appears once Start has read the certificate, counts down with the poll, and goes when a later read fails', async () => {
    host.nebula.GetCert.mockResolvedValue(certificate('2026-12-22T12:00:00+08:00'))
    const access = useRemoteAccess()
    access.mount()
    await vi.advanceTimersByTimeAsync(0)
    expect(access.certificate.value).toBeUndefined()
    await access.start()
    expect(access.certificate.value?.remaining).toBe('')

    vi.setSystemTime(noon + 2 * day)
    await vi.advanceTimersByTimeAsync(1000)
    expect(access.certificate.value?.remaining).toBe('（剩余 5 天）')

    host.nebula.GetCert.mockRejectedValue('no certificate in the configuration')
    await access.start()
    expect(access.certificate.value).toBeUndefined()
  })

  it('shows the count, and an expired date, in the warning colour', async () => {
    const warning = lightTheme.common.warningColor
    host.nebula.GetCert.mockResolvedValue(certificate('2026-12-20T17:00:00+08:00'))
    const { card, wrapper } = await openScreen()
    await card('start').trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    const parts = card('certificate').findAll('.n-text')
    expect(parts.map((part) => part.text())).toEqual(['证书有效期至：2026-12-20 17:00', '（剩余 6 天）'])
    expect(parts[0].attributes('style')).not.toContain(warning)
    expect(parts[1].attributes('style')).toContain(warning)

    host.nebula.GetCert.mockResolvedValue(certificate('2026-12-14T11:00:00+08:00'))
    await card('start').trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    expect(card('certificate').text()).toBe('证书有效期至：2026-12-14 11:00')
    expect(card('certificate').find('.n-text').attributes('style')).toContain(warning)
    wrapper.unmount()
  })
})

describe('why the agent stopped', () => {
  it.each([
    ['expired', true],
    ['stopped', false],
    ['exited', false],
    ['output', false],
    ['failed', false],
    ['none', false],
  ] as const)('a run that ended as %j: the expiry notice shows: %s', async (reason, notice) => {
    host.nebula.LastExit.mockResolvedValue({ reason, detail: reason === 'exited' ? 'exit status 1' : '' })
    const access = await startedConsole()
    await vi.advanceTimersByTimeAsync(1000)
    expect(host.nebula.LastExit).not.toHaveBeenCalled()
    await agentStops()
    expect(host.nebula.LastExit).toHaveBeenCalledTimes(1)
    expect(access.stoppedForExpiry.value).toBe(notice)
    // Later polls that still read 0 do not ask again.
    await vi.advanceTimersByTimeAsync(3000)
    expect(host.nebula.LastExit).toHaveBeenCalledTimes(1)
  })

  it('the notice stays until the next Start, in the warning colour, with the card at 未开启', async () => {
    host.nebula.LastExit.mockResolvedValue({ reason: 'expired', detail: '' })
    const { card, wrapper } = await openScreen()
    await card('start').trigger('click')
    await vi.advanceTimersByTimeAsync(1000)
    expect(card('certificate-expired').exists()).toBe(false)
    await agentStops()
    expect(card('agent-card').text()).toContain('本机状态：未开启')
    const notice = card('certificate-expired')
    expect(notice.text()).toBe('证书已过期，连接已停止。请点击「启动」获取新证书。')
    expect(notice.attributes('style')).toContain(lightTheme.common.warningColor)

    await vi.advanceTimersByTimeAsync(5000)
    expect(card('certificate-expired').exists()).toBe(true)
    host.nebula.Status.mockResolvedValue(1)
    await card('start').trigger('click')
    expect(card('certificate-expired').exists()).toBe(false)
    wrapper.unmount()
  })

  it('an answer that arrives after the next Start has begun is dropped', async () => {
    let answer: (exit: AgentExit) => void = () => {}
    host.nebula.LastExit.mockReturnValue(new Promise((resolve) => (answer = resolve)))
    const access = await startedConsole()
    await vi.advanceTimersByTimeAsync(1000)
    await agentStops()
    const restarted = access.start()
    answer({ reason: 'expired', detail: '' })
    await restarted
    expect(access.stoppedForExpiry.value).toBe(false)
  })

  it('a host without the method leaves the card as it was, without a message', async () => {
    delete (host.nebula as Partial<typeof host.nebula>).LastExit
    const access = await startedConsole()
    await agentStops()
    expect(access.stoppedForExpiry.value).toBe(false)
    expect(shown.errors()).toEqual([])
  })
})

describe('the SMB line', () => {
  it("asks the host for a TCP connection to the overlay IP's port 445 once the check passes", async () => {
    let pong: () => void = () => {}
    answerDevice(() => new Promise((resolve) => (pong = () => resolve('pong'))))
    const access = await startedConsole()
    expect(access.checkText.value).toBe('检查中...')
    expect(host.app.ProbeTcp).not.toHaveBeenCalled()
    pong()
    await vi.advanceTimersByTimeAsync(0)
    expect(host.app.ProbeTcp).toHaveBeenCalledExactlyOnceWith('10.1.0.1', 445, 5000)
    expect(access.smbLine.value).toBe('SMB 服务：可访问（12 ms）')
  })

  it.each([
    ['Kilnpod K2', 'SMB 服务：无响应，请在「打开 samba 设置」中确认已开启共享'],
    ['T7 Plus', 'SMB 服务：无响应，请在「打开 samba 设置」中确认已开启共享'],
    ['T7', 'SMB 服务：无响应'],
  ])('a refused connection on %j reads %j, in the warning colour', async (product, text) => {
    useDeviceStore().set({ ...record, product })
    host.app.ProbeTcp.mockRejectedValue('connect 10.1.0.1:445: Connection refused')
    const { card, wrapper } = await openScreen(product)
    await card('start').trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    expect(card('smb').text()).toBe(text)
    expect(card('smb').find('.n-text').attributes('style')).toContain(lightTheme.common.warningColor)
    expect(shown.errors()).toEqual([])
    wrapper.unmount()
  })

  it('asks again with a successful probe only once a minute has passed since it last asked', async () => {
    const access = await startedConsole()
    expect(host.app.ProbeTcp).toHaveBeenCalledTimes(1)
    host.app.ProbeTcp.mockRejectedValue('connect 10.1.0.1:445: Connection refused')
    for (const wait of [1000, 30_000, 28_999]) {
      await vi.advanceTimersByTimeAsync(wait)
      access.check()
      await vi.advanceTimersByTimeAsync(0)
    }
    expect(access.checkText.value).toBe('检查成功')
    expect(host.app.ProbeTcp).toHaveBeenCalledTimes(1)
    expect(access.smbLine.value).toBe('SMB 服务：可访问（12 ms）')

    await vi.advanceTimersByTimeAsync(1)
    access.check()
    await vi.advanceTimersByTimeAsync(0)
    expect(host.app.ProbeTcp).toHaveBeenCalledTimes(2)
    expect(access.smbLine.value).toBe('SMB 服务：无响应，请在「打开 samba 设置」中确认已开启共享')
  })

  it('failed probes do not ask', async () => {
    answerDevice(() => Promise.reject(new Error('timeout of 10000ms exceeded')))
    await startedConsole()
    await vi.advanceTimersByTimeAsync(900)
    expect(host.app.ProbeTcp).not.toHaveBeenCalled()
  })

  it('a new tunnel is asked about at its first success; an answer about the old one is dropped', async () => {
    let answer: (ms: number) => void = () => {}
    host.app.ProbeTcp.mockReturnValueOnce(new Promise((resolve) => (answer = resolve)))
    const access = await startedConsole()
    await vi.advanceTimersByTimeAsync(1000)
    await agentStops()
    answer(3)
    await vi.advanceTimersByTimeAsync(0)
    expect(access.smb.value).toBeUndefined()

    host.nebula.Status.mockResolvedValue(1)
    host.app.ProbeTcp.mockResolvedValue(4)
    await access.start()
    // The poll read 0 before this Start, so the check waits for a press once the agent runs.
    await vi.advanceTimersByTimeAsync(1000)
    access.check()
    await vi.advanceTimersByTimeAsync(0)
    expect(host.app.ProbeTcp).toHaveBeenCalledTimes(2)
    expect(access.smbLine.value).toBe('SMB 服务：可访问（4 ms）')
  })
})

describe('the diagnostics file', () => {
  it('hands the host what the console knows, without either token, then names the file', async () => {
    tunnelReport({ currentRemote: '192.168.1.5:51820' })
    host.nebula.GetCert.mockResolvedValue(certificate('2026-12-20T17:00:00+08:00'))
    const { card, wrapper } = await openScreen()
    await card('start').trigger('click')
    await vi.advanceTimersByTimeAsync(1000)
    await card('save-diagnostics').trigger('click')
    await vi.advanceTimersByTimeAsync(0)

    expect(host.app.SaveDiagnostics).toHaveBeenCalledTimes(1)
    const report: string = host.app.SaveDiagnostics.mock.calls[0][0]
    for (const line of [
      'device product: Kilnpod K2',
      'device ID (mac): 9C:2F:4E:10:00:01',
      'NAS overlay IP: 10.1.0.1',
      "this PC's overlay IP: 10.1.0.5",
      'agent status on the console: 运行中 (1), check text "检查成功"',
      'last check: 检查成功 (at 2026-12-14 12:00:00)',
      'last tunnel report: 192.168.1.5:51820 (at 2026-12-14 12:00:00)',
      'current link: 192.168.1.5:51820',
      'link type: 链路类型：局域网直连',
      'round trip: 0 ms',
      'SMB (TCP 445): answers, 12 ms (at 2026-12-14 12:00:00)',
      'certificate: 证书有效期至：2026-12-20 17:00（剩余 6 天）',
      'last run ended, as the console heard: (not asked)',
    ]) {
      expect(report.split('\n')).toContain(line)
    }
    expect(report).not.toContain(memberToken)
    expect(report).not.toContain(deviceToken)
    expect(card('diagnostics-saved').text()).toBe(
      '诊断信息已保存：/home/u/.orvantis-vnet/diagnostics-20261214-120000.txt',
    )
    wrapper.unmount()
  })

  it('works before any start too, and records a failed check with its reason and the end reason', async () => {
    answerDevice(() => Promise.reject(new Error('timeout of 10000ms exceeded')))
    host.nebula.Status.mockResolvedValue(0)
    host.nebula.LastExit.mockResolvedValue({ reason: 'exited', detail: 'exit status 1' })
    const access = useRemoteAccess()
    expect(access.pageReport()).toContain('NAS overlay IP: (none)')
    access.mount()
    await vi.advanceTimersByTimeAsync(0)
    await access.start()
    await vi.advanceTimersByTimeAsync(1000)
    const report = access.pageReport()
    expect(report).toMatch(/^last check: 检查失败: timeout of 10000ms exceeded \(at 2026-12-14 12:00:0\d\)$/m)
    expect(report).toContain('last run ended, as the console heard: exited (exit status 1)')
    expect(report).toContain('SMB (TCP 445): (not checked)')
  })

  it('a refusal by the host is a persistent error; one save at a time', async () => {
    let refuse: (text: string) => void = () => {}
    host.app.SaveDiagnostics.mockReturnValue(new Promise((_resolve, reject) => (refuse = reject)))
    const { card, wrapper } = await openScreen()
    await card('save-diagnostics').trigger('click')
    await card('save-diagnostics').trigger('click')
    expect(host.app.SaveDiagnostics).toHaveBeenCalledTimes(1)
    expect(card('save-diagnostics').attributes('disabled')).toBeDefined()
    refuse('open /home/u/.orvantis-vnet/diagnostics-20261214-120000.txt: Permission denied')
    await vi.advanceTimersByTimeAsync(0)
    expect(shown.errors()).toEqual([
      {
        text: 'open /home/u/.orvantis-vnet/diagnostics-20261214-120000.txt: Permission denied',
        closable: true,
        duration: 0,
      },
    ])
    expect(card('diagnostics-saved').exists()).toBe(false)
    expect(card('save-diagnostics').attributes('disabled')).toBeUndefined()
    wrapper.unmount()
  })
})

async function openScreen(product = record.product) {
  useDeviceStore().set({ ...record, product })
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: MainView }] })
  const wrapper = mount(MainView, { global: { plugins: [getActivePinia()!, router] } })
  await vi.advanceTimersByTimeAsync(0)
  const card = (test: string) => wrapper.find(`[data-test="${test}"]`)
  return { wrapper, card }
}
