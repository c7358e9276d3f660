// The tray icon as the console drives it: the state mapping and the notifications as tables over
// the console's state, then the console itself (host objects stubbed on window.go, both HTTP clients
// replaced): what it tells the host through a start, check and stop, the menu's actions running the
// console's own steps, and the switch "最小化到系统托盘".
import { mount } from '@vue/test-utils'
import { createPinia, getActivePinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { NebulaCertificateDetails } from '@/bridge'
import { useDeviceStore, useMemberStore } from '@/stores'
import MainView from '@/views/MainView.vue'
import { certificateLife } from '@/views/console/certificateLife'
import { useRemoteAccess } from '@/views/console/composables/useRemoteAccess'
import {
  consoleTrayView,
  trayNotifications,
  type ConsoleState,
  type Healing,
  type NotifiedState,
  type TrayView,
} from '@/views/console/tray'
import { stubHost } from './support/host'
import { watchPage } from './support/page'
import { kilnpodRecord } from './support/records'

describe('the tray state, from the console state', () => {
  const base: ConsoleState = { agentStatus: 1, checkText: '检查成功', overlayIp: '10.1.0.1', starting: false }
  const view = (state: TrayView['state'], running: boolean, startStop: boolean, openShare: boolean): TrayView => ({
    state,
    running,
    startStopEnabled: startStop,
    openShareEnabled: openShare,
  })
  it.each<[string, Partial<ConsoleState>, TrayView]>([
    ['checked while the agent runs: connected', {}, view('connected', true, true, true)],
    ['checked, healing idle', { healing: 'idle' }, view('connected', true, true, true)],
    ['checked, the recovery just succeeded', { healing: 'recovered' }, view('connected', true, true, true)],
    [
      // A probe sent before the restart can be answered through the new agent before the poll saw it.
      'the recovery succeeded, the poll has not yet seen the new agent',
      { healing: 'recovered', agentStatus: 0 },
      view('working', false, true, false),
    ],
    ['re-checking after a network change', { healing: 'rechecking' }, view('working', true, true, true)],
    ['recovering', { healing: 'recovering', checkText: '检查失败' }, view('working', true, true, false)],
    ['renewing the certificate', { healing: 'renewing' }, view('working', true, true, true)],
    ['a check under way', { checkText: '检查中...' }, view('working', true, true, false)],
    ['a failed check, retrying', { checkText: '检查失败' }, view('working', true, true, false)],
    ['running, not checked yet', { checkText: '' }, view('working', true, true, false)],
    [
      'Start runs (agent not yet up)',
      { starting: true, agentStatus: 0, checkText: '' },
      view('working', false, false, false),
    ],
    [
      'Start runs, first poll not yet',
      { starting: true, agentStatus: -1, checkText: '' },
      view('working', false, false, false),
    ],
    [
      'the first check, before any poll',
      { agentStatus: -1, checkText: '检查中...' },
      view('working', false, true, false),
    ],
    ['its retry, before any poll', { agentStatus: -1, checkText: '检查失败' }, view('working', false, true, false)],
    ['checked before the first poll', { agentStatus: -1, checkText: '检查成功' }, view('working', false, true, false)],
    [
      'a late failed probe after the stop',
      { agentStatus: 0, checkText: '检查失败' },
      view('disconnected', false, true, false),
    ],
    ['stopped', { agentStatus: 0, checkText: '' }, view('disconnected', false, true, false)],
    ['no report yet', { agentStatus: -1, checkText: '' }, view('disconnected', false, true, false)],
    [
      'no overlay IP learned: nothing to start',
      { agentStatus: -1, checkText: '', overlayIp: '' },
      view('disconnected', false, false, false),
    ],
    [
      'stopped while recovering stays working',
      { agentStatus: 0, checkText: '', healing: 'recovering' },
      view('working', false, true, false),
    ],
  ])('%s', (_case, change, expected) => {
    expect(consoleTrayView({ ...base, ...change })).toEqual(expected)
  })
})

describe('the notifications a change calls for', () => {
  const end = Date.parse('2026-12-14T12:00:00+08:00')
  const renewedEnd = end + 30 * 3600_000
  /** The certificate ending at `notAfter` when `n` hours of it are left. */
  const hours = (n: number, notAfter = end) =>
    certificateLife(new Date(notAfter).toISOString(), notAfter - n * 3600_000)
  const state = (healing?: Healing, certificate = hours(100), stoppedForExpiry = false): NotifiedState => ({
    healing,
    certificate,
    stoppedForExpiry,
  })
  it.each<[string, NotifiedState, NotifiedState, string[]]>([
    ['nothing changed', state('idle'), state('idle'), []],
    ['a recovery begins', state('rechecking'), state('recovering'), ['connectionLost']],
    ['a recovery goes on', state('recovering'), state('recovering'), []],
    ['it succeeded', state('recovering'), state('recovered'), ['connectionRestored']],
    ['back to idle after the success text', state('recovered'), state('idle'), []],
    ['a console without healing', state(undefined), state(undefined), []],
    [
      'the certificate enters its last day',
      state('idle', hours(25)),
      state('idle', hours(23.5)),
      ['certificateEndsSoon'],
    ],
    ['... and stays in it', state('idle', hours(23.5)), state('idle', hours(22)), []],
    [
      'a renewed certificate that is short again',
      state('idle', hours(2)),
      state('idle', hours(20, renewedEnd)),
      ['certificateEndsSoon'],
    ],
    ['first read already in its last day', state('idle', undefined), state('idle', hours(5)), ['certificateEndsSoon']],
    ['it ended: not "ends soon"', state('idle', hours(0.5)), state('idle', hours(-1)), []],
    ['the expiry stop', state('idle', hours(-1)), state('idle', hours(-1), true), ['certificateExpired']],
    ['... said once', state('idle', hours(-1), true), state('idle', hours(-1), true), []],
  ])('%s', (_case, before, after, expected) => {
    expect(trayNotifications(before, after)).toEqual(expected)
  })
})

const http = vi.hoisted(() => ({ cloudGet: vi.fn(), deviceGet: vi.fn(), devicePost: vi.fn() }))
vi.mock('@/api/cloud', () => ({ cloudGet: http.cloudGet, cloudPost: vi.fn() }))
vi.mock('@/api/device', () => ({ deviceGet: http.deviceGet, devicePost: http.devicePost }))

const record = kilnpodRecord({ name: '客厅的 NAS', token: 'device-token' })

describe('the console and its tray', () => {
  let host: ReturnType<typeof stubTrayHost>
  let ping: () => Promise<unknown>

  function stubTrayHost() {
    return stubHost({
      nebula: {
        GetCert: vi.fn().mockResolvedValue({
          Ips: ['10.1.0.5/16'],
          NotAfter: '2027-12-14T12:00:00+08:00',
        } as unknown as NebulaCertificateDetails),
        // The agent runs once GoRun has started it.
        Status: vi.fn().mockResolvedValue(0),
        LastExit: vi.fn().mockResolvedValue({ reason: 'stopped', detail: '' }),
      },
    })
  }

  beforeEach(() => {
    vi.useFakeTimers()
    window.localStorage.clear()
    setActivePinia(createPinia())
    useMemberStore().set({ avatar: '', id: 1, mobile: '', nickname: '', token: 'member-token' })
    useDeviceStore().set({ ...record })
    host = stubTrayHost()
    host.nebula.GoRun.mockImplementation(async () => host.nebula.Status.mockResolvedValue(1))
    host.nebula.Stop.mockImplementation(async () => host.nebula.Status.mockResolvedValue(0))
    ping = () => Promise.resolve('pong')
    http.cloudGet.mockReset().mockResolvedValue({})
    http.deviceGet.mockReset().mockImplementation((path: string) => {
      if (path === '/vnet/info') return Promise.resolve({ ip: '10.1.0.1' })
      if (path === '/ping') return ping()
      return Promise.reject(new Error(`unexpected ${path}`))
    })
    http.devicePost.mockReset().mockResolvedValue(JSON.stringify({ currentRemote: '203.0.113.7:4242' }))
    watchPage()
  })
  afterEach(() => {
    vi.clearAllTimers()
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  /** Each state the tray was told, in order, without repeats of the same one. */
  const trayStates = () =>
    host.app.SetTray.mock.calls
      .map(([state, name, running, startStop, openShare]) => `${state} ${name} ${running} ${startStop} ${openShare}`)
      .filter((line, i, all) => i === 0 || line !== all[i - 1])

  it('follows a start, its check and a stop, all from the tray menu', async () => {
    let answerPing: (value: unknown) => void = () => {}
    ping = () => new Promise((resolve) => (answerPing = resolve))
    const access = useRemoteAccess()
    access.mount()
    await vi.advanceTimersByTimeAsync(0)
    expect(trayStates()).toEqual([
      'disconnected 客厅的 NAS false false false',
      'disconnected 客厅的 NAS false true false',
    ])

    host.emit('tray.start', null)
    await vi.advanceTimersByTimeAsync(0)
    expect(host.nebula.DownloadConfig).toHaveBeenCalledWith('Kilnpod', record.mac)
    expect(host.nebula.GoRun).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1000) // the poll reads 1, the probe still waits
    answerPing('pong')
    await vi.advanceTimersByTimeAsync(0)
    expect(access.checkText.value).toBe('检查成功')

    host.emit('tray.openShare', null)
    await vi.advanceTimersByTimeAsync(0)
    expect(host.app.OpenFile).toHaveBeenCalledWith('\\\\10.1.0.1')

    host.emit('tray.start', null) // "启动" is not offered while the agent runs
    host.emit('tray.stop', null)
    await vi.advanceTimersByTimeAsync(1000)
    expect(host.nebula.GoRun).toHaveBeenCalledTimes(1)
    expect(host.nebula.Stop).toHaveBeenCalledTimes(1)

    expect(trayStates().slice(1)).toEqual([
      'disconnected 客厅的 NAS false true false',
      'working 客厅的 NAS false false false', // Start's steps
      'working 客厅的 NAS false true false', // the first probe waits, no poll yet
      'working 客厅的 NAS true true false', // the poll reads 1
      'connected 客厅的 NAS true true true',
      'disconnected 客厅的 NAS false true false',
    ])
    expect(host.app.Notify).not.toHaveBeenCalled()
  })

  it('asks for the expiry notification when the agent was stopped for its certificate', async () => {
    host.nebula.LastExit.mockResolvedValue({ reason: 'expired', detail: '' })
    const access = useRemoteAccess()
    access.mount()
    await vi.advanceTimersByTimeAsync(0)
    await access.start()
    await vi.advanceTimersByTimeAsync(1000)
    host.nebula.Status.mockResolvedValue(0)
    await vi.advanceTimersByTimeAsync(2000)
    expect(access.stoppedForExpiry.value).toBe(true)
    expect(host.app.Notify.mock.calls).toEqual([['certificateExpired']])
  })

  async function openScreen() {
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: MainView }] })
    const wrapper = mount(MainView, { global: { plugins: [getActivePinia()!, router] } })
    await vi.advanceTimersByTimeAsync(0)
    return { wrapper, toggle: wrapper.find('[data-test="minimise-to-tray"] [role="switch"]') }
  }

  it('switch "最小化到系统托盘": off by default, told to the host, remembered with the local settings', async () => {
    window.localStorage.setItem('preference', JSON.stringify({ listOrder: ['name', 'desc'] }))
    const first = await openScreen()
    expect(first.wrapper.find('[data-test="minimise-to-tray"]').text()).toBe('最小化到系统托盘')
    expect(first.toggle.attributes('aria-checked')).toBe('false')
    expect(host.app.SetMinimiseToTray.mock.calls).toEqual([[false]])

    await first.toggle.trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    expect(first.toggle.attributes('aria-checked')).toBe('true')
    expect(host.app.SetMinimiseToTray.mock.calls).toEqual([[false], [true]])
    expect(JSON.parse(window.localStorage.getItem('preference')!)).toEqual({
      listOrder: ['name', 'desc'],
      minimiseToTray: true,
    })
    first.wrapper.unmount()

    // The next page load reads it back.
    setActivePinia(createPinia())
    useDeviceStore().set({ ...record })
    host.app.SetMinimiseToTray.mockClear()
    const second = await openScreen()
    expect(second.toggle.attributes('aria-checked')).toBe('true')
    expect(host.app.SetMinimiseToTray.mock.calls).toEqual([[true]])
    second.wrapper.unmount()
  })

  it.each([['{not json'], ['[true]'], ['{"minimiseToTray": "yes"}']])(
    'a stored value %s reads as off',
    async (stored) => {
      window.localStorage.setItem('preference', stored)
      const { wrapper, toggle } = await openScreen()
      expect(toggle.attributes('aria-checked')).toBe('false')
      wrapper.unmount()
    },
  )
})
