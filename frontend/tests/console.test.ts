// Console: mount sequence, Start's steps and failures, the status poll, the reachability check with
// its retry, the tunnel query and open access. Host objects are stubbed on window.go; both HTTP
// clients are replaced, so every request the console makes is visible here.
import { mount } from '@vue/test-utils'
import { createPinia, getActivePinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { NebulaCertificateDetails } from '@/bridge'
import { createMemoryHistory, createRouter } from 'vue-router'
import { useDeviceStore, useLoadingStore, useMemberStore } from '@/stores'
import MainView from '@/views/MainView.vue'
import { agentStatusText, deviceType } from '@/views/console/composables/useAgent'
import { useRemoteAccess } from '@/views/console/composables/useRemoteAccess'
import { stubHost } from './support/host'
import { watchPage } from './support/page'
import { kilnpodRecord } from './support/records'

const http = vi.hoisted(() => ({ cloudGet: vi.fn(), deviceGet: vi.fn(), devicePost: vi.fn() }))
vi.mock('@/api/cloud', () => ({ cloudGet: http.cloudGet, cloudPost: vi.fn() }))
vi.mock('@/api/device', () => ({ deviceGet: http.deviceGet, devicePost: http.devicePost }))

describe('derived values', () => {
  it.each([
    ['Kilnpod K2', 'Kilnpod'],
    ['T7', 'T7'],
    ['T7 Plus Max', 'T7'],
    [' T9', ''],
  ])('device type of %j is %j', (product, type) => {
    expect(deviceType(product)).toBe(type)
  })

  it.each([
    [-1, '-'],
    [0, '未开启'],
    [1, '运行中'],
    [2, '-'],
  ])('status %d reads %s', (status, text) => {
    expect(agentStatusText(status)).toBe(text)
  })
})

const record = kilnpodRecord()
const certificate = (ips: string[]) => ({ Name: 'pc', Ips: ips }) as unknown as NebulaCertificateDetails

/** The host objects, each method a mock with a default answer. */
function stubConsoleHost() {
  return stubHost({ nebula: { GetCert: vi.fn().mockResolvedValue(certificate(['10.1.0.5/16'])) } })
}

/** `deviceGet` answers by path: /vnet/info with the overlay IP, /ping as `ping` says. */
function answerDevice(ping: () => Promise<unknown>) {
  http.deviceGet.mockImplementation((path: string) => {
    if (path === '/vnet/info') return Promise.resolve({ ip: '10.1.0.1' })
    if (path === '/ping') return ping()
    return Promise.reject(new Error(`unexpected ${path}`))
  })
}
const pings = () => http.deviceGet.mock.calls.filter(([path]) => path === '/ping')

let host: ReturnType<typeof stubConsoleHost>
let shown: ReturnType<typeof watchPage>

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  useMemberStore().set({ avatar: '', id: 1, mobile: '', nickname: '', token: 'm-token' })
  useDeviceStore().set({ ...record })
  host = stubConsoleHost()
  http.cloudGet.mockReset().mockResolvedValue({})
  http.deviceGet.mockReset()
  http.devicePost.mockReset().mockResolvedValue('{"currentRemote":"203.0.113.7:4242","remoteAddrs":[]}')
  answerDevice(() => Promise.resolve('pong'))
  shown = watchPage()
})
afterEach(() => {
  vi.clearAllTimers()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

/** A mounted console with its overlay IP learned. */
async function mountedConsole() {
  const access = useRemoteAccess()
  access.mount()
  await vi.advanceTimersByTimeAsync(0)
  return access
}

describe('mount', () => {
  it('lists networks, checks the member token quietly, hands it to the host, then learns the overlay IP', async () => {
    const access = await mountedConsole()
    expect(access.networks.value).toEqual([{ name: 'eth0', ip: '192.168.1.5', mac: 'aa' }])
    expect(http.cloudGet).toHaveBeenCalledWith('/user/info', { headers: { Authorization: 'm-token' }, noShowErr: true })
    expect(host.nebula.SetToken).toHaveBeenCalledWith('m-token')
    expect(http.deviceGet).toHaveBeenCalledWith('/vnet/info')
    expect(access.overlayIp.value).toBe('10.1.0.1')
    expect(useDeviceStore().vnetIp).toBe('10.1.0.1')
    expect(localStorage.getItem('device') ?? '').not.toContain('10.1.0.1')
  })

  it('stops after a failed /user/info: no token to the host, no overlay IP, nothing retried', async () => {
    http.cloudGet.mockRejectedValue({ code: 61 })
    const access = await mountedConsole()
    await vi.advanceTimersByTimeAsync(5000)
    expect(host.nebula.SetToken).not.toHaveBeenCalled()
    expect(http.deviceGet).not.toHaveBeenCalled()
    expect(http.cloudGet).toHaveBeenCalledTimes(1)
    expect(access.overlayIp.value).toBe('')
  })

  it.each([[{}], [{ ip: '' }], [undefined]])('a /vnet/info payload %j leaves the overlay IP empty', async (payload) => {
    http.deviceGet.mockResolvedValue(payload)
    const access = await mountedConsole()
    expect(access.overlayIp.value).toBe('')
    expect(shown.errors()).toEqual([])
  })

  it('ignores a failing GetInterfaces', async () => {
    host.app.GetInterfaces.mockRejectedValue('no adapters')
    const access = await mountedConsole()
    expect(access.networks.value).toEqual([])
    expect(access.overlayIp.value).toBe('10.1.0.1')
  })
})

describe('start', () => {
  it('downloads, reads the certificate, runs the agent, probes and queries the tunnel, under the spinner', async () => {
    const access = await mountedConsole()
    const loading = useLoadingStore()
    const started = access.start()
    expect(loading.loading).toBe(true)
    await started
    expect(loading.loading).toBe(false)
    expect(host.nebula.DownloadConfig).toHaveBeenCalledWith('Kilnpod', '9C:2F:4E:10:00:01')
    expect(host.nebula.GoRun).toHaveBeenCalledTimes(1)
    expect(access.pcOverlayIp.value).toBe('10.1.0.5')
    expect(http.deviceGet).toHaveBeenCalledWith('/ping', {
      baseURL: 'http://10.1.0.1',
      timeout: 10000,
      noShowErr: true,
    })
    await vi.advanceTimersByTimeAsync(0)
    expect(access.checkText.value).toBe('检查成功')
    expect(http.devicePost).toHaveBeenCalledWith(
      '/api/vnet/cmd',
      { cmd: 'print-tunnel', arg: '10.1.0.5' },
      { baseURL: 'http://10.1.0.1' },
    )
    expect(access.currentLink.value).toBe('203.0.113.7:4242')
    expect(access.agentStatus.value).toBe(-1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(access.agentStatus.value).toBe(1)
    expect(shown.errors()).toEqual([])
  })

  it.each([
    ['a refused download', 'DownloadConfig', 'download failed: Unexpected status code 401'],
    ['an unreadable certificate', 'GetCert', 'no certificate in the configuration'],
  ] as const)('%s ends in a persistent error without running the agent', async (_case, method, text) => {
    host.nebula[method].mockRejectedValue(text)
    const access = await mountedConsole()
    await access.start()
    expect(shown.errors()).toEqual([{ text, closable: true, duration: 0 }])
    expect(host.nebula.GoRun).not.toHaveBeenCalled()
    expect(useLoadingStore().loading).toBe(false)
    await vi.advanceTimersByTimeAsync(3000)
    expect(host.nebula.Status).not.toHaveBeenCalled() // no poll was created
    expect(access.checkText.value).toBe('')
  })

  it('a certificate without addresses ends in a persistent error without calling GoRun', async () => {
    host.nebula.GetCert.mockResolvedValue(certificate([]))
    const access = await mountedConsole()
    await access.start()
    expect(shown.errors()).toHaveLength(1)
    expect(shown.errors()[0]).toMatchObject({ closable: true, duration: 0 })
    expect(host.nebula.GoRun).not.toHaveBeenCalled()
  })

  it.each([
    ['no overlay IP', () => http.deviceGet.mockResolvedValue({})],
    ['an empty mac', () => useDeviceStore().set({ ...record, mac: '' })],
    ['an empty product', () => useDeviceStore().set({ ...record, product: '' })],
    ['no device record', () => (useDeviceStore().device = undefined)],
  ])('does nothing with %s', async (_case, arrange) => {
    arrange()
    const access = await mountedConsole()
    await access.start()
    expect(host.nebula.DownloadConfig).not.toHaveBeenCalled()
    expect(useLoadingStore().loading).toBe(false)
    expect(shown.errors()).toEqual([])
  })

  it('creates the status poll once: a second start reuses it', async () => {
    const access = await mountedConsole()
    await access.start()
    await access.start()
    host.nebula.Status.mockClear()
    await vi.advanceTimersByTimeAsync(3000)
    expect(host.nebula.Status).toHaveBeenCalledTimes(3)
  })
})

describe('reachability check', () => {
  it('retries 200 ms after each failed probe until a poll reads 0, then empties the check text', async () => {
    answerDevice(() => Promise.reject(new Error('timeout of 10000ms exceeded')))
    host.nebula.Status.mockResolvedValue(0)
    const access = await mountedConsole()
    await access.start()
    expect(pings()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(0)
    expect(access.checkText.value).toBe('检查失败')
    await vi.advanceTimersByTimeAsync(199)
    expect(pings()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(pings()).toHaveLength(2)
    // Probes at 0, 200, 400, 600, 800; the poll reads 0 at 1000 and the retry due then finds it.
    await vi.advanceTimersByTimeAsync(800)
    expect(access.agentStatus.value).toBe(0)
    expect(access.checkText.value).toBe('')
    const probes = pings().length
    await vi.advanceTimersByTimeAsync(5000)
    expect(pings()).toHaveLength(probes)
    expect(access.checkText.value).toBe('')
    expect(probes).toBeGreaterThanOrEqual(5)
    expect(probes).toBeLessThanOrEqual(6)
  })

  it('keeps one probe at a time: a press while one is outstanding sends nothing', async () => {
    let answer: (value: unknown) => void = () => {}
    answerDevice(() => new Promise((resolve) => (answer = resolve)))
    const access = await mountedConsole()
    await access.start()
    expect(access.checkText.value).toBe('检查中...')
    access.check()
    access.check()
    expect(pings()).toHaveLength(1)
    answer('pong')
    await vi.advanceTimersByTimeAsync(0)
    expect(access.checkText.value).toBe('检查成功')
    access.check()
    expect(pings()).toHaveLength(2)
  })

  it('does not start while the last poll read 0', async () => {
    host.nebula.Status.mockResolvedValue(0)
    const access = await mountedConsole()
    await access.start()
    await vi.advanceTimersByTimeAsync(1000)
    http.deviceGet.mockClear()
    await access.start() // a later start whose agent does not come up
    access.check()
    expect(pings()).toHaveLength(0)
    expect(access.checkText.value).toBe('')
  })

  it.each([
    ['text that is not JSON', 'not json'],
    ['JSON that is not an object', 'null'],
    ['an object rather than text', { currentRemote: 'x' }],
  ])('a tunnel report of %s keeps the current link and goes to the debug console', async (_case, payload) => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {})
    const access = await mountedConsole()
    await access.start()
    await vi.advanceTimersByTimeAsync(0)
    expect(access.currentLink.value).toBe('203.0.113.7:4242')
    http.devicePost.mockResolvedValue(payload)
    access.check()
    await vi.advanceTimersByTimeAsync(0)
    expect(access.checkText.value).toBe('检查成功')
    expect(access.currentLink.value).toBe('203.0.113.7:4242')
    expect(debug).toHaveBeenCalledTimes(1)
  })
})

describe('stop and open access', () => {
  it('Stop ends the agent; the next poll empties link and check text', async () => {
    const access = await mountedConsole()
    await access.start()
    await vi.advanceTimersByTimeAsync(1000)
    expect(access.currentLink.value).not.toBe('')
    host.nebula.Status.mockResolvedValue(0)
    access.stop()
    await vi.advanceTimersByTimeAsync(0)
    expect(host.nebula.Stop).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(access.agentStatus.value).toBe(0)
    expect(access.currentLink.value).toBe('')
    expect(access.checkText.value).toBe('')
    expect(useLoadingStore().loading).toBe(false)
  })

  it('Stop without an overlay IP does nothing', async () => {
    http.deviceGet.mockResolvedValue({})
    const access = await mountedConsole()
    access.stop()
    await vi.advanceTimersByTimeAsync(0)
    expect(host.nebula.Stop).not.toHaveBeenCalled()
  })

  it('opens \\\\<overlay IP> only while running and checked', async () => {
    answerDevice(() => Promise.reject(new Error('Network Error')))
    const access = await mountedConsole()
    access.openAccess() // before any start
    await access.start()
    await vi.advanceTimersByTimeAsync(1000)
    access.openAccess() // running, check failing
    expect(host.app.OpenFile).not.toHaveBeenCalled()

    answerDevice(() => Promise.resolve('pong'))
    await vi.advanceTimersByTimeAsync(200)
    expect(access.checkText.value).toBe('检查成功')
    access.openAccess()
    await vi.advanceTimersByTimeAsync(0)
    expect(host.app.OpenFile).toHaveBeenCalledWith('\\\\10.1.0.1')

    host.nebula.Status.mockResolvedValue(0)
    await vi.advanceTimersByTimeAsync(1000)
    access.openAccess() // after the agent ended
    await vi.advanceTimersByTimeAsync(0)
    expect(host.app.OpenFile).toHaveBeenCalledTimes(1)
  })
})

describe('screen', () => {
  async function openScreen(product = record.product, lanUrl = record.lanUrl) {
    useDeviceStore().set({ ...record, product, lanUrl })
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: MainView }] })
    const wrapper = mount(MainView, { global: { plugins: [getActivePinia()!, router] } })
    await vi.advanceTimersByTimeAsync(0)
    const text = (test: string) => wrapper.find(`[data-test="${test}"]`)
    return { wrapper, text }
  }

  it.each([
    ['T7', false],
    ['T7 Plus', true],
    ['Kilnpod K2', true],
  ])('product %j shows the samba button: %s', async (product, shown) => {
    const { text, wrapper } = await openScreen(product)
    expect(text('samba').exists()).toBe(shown)
    expect(text('product').element.textContent).toBe(`\u00a0\u00a0${product}\u00a0\u00a0`)
    wrapper.unmount()
  })

  it('shows the device lines, networks and the state of each button as the agent comes up', async () => {
    const { text, wrapper } = await openScreen()
    const deviceCard = text('device-card').text()
    expect(deviceCard).toContain('ID: 9C:2F:4E:10:00:01')
    expect(deviceCard).toContain('内网IP: 192.168.50.11')
    expect(deviceCard).toContain('VelmoraIP: 10.1.0.1')
    expect(deviceCard).toContain('备注：该设备远程连接 IP 地址')
    expect(text('agent-card').text()).toContain('本机状态：-')
    expect(wrapper.findAll('[data-test="network"]').map((n) => n.text())).toEqual(['eth0: 192.168.1.5'])
    expect(text('start').attributes('disabled')).toBeUndefined()
    expect(text('check').attributes('disabled')).toBeDefined()
    expect(text('hint').exists()).toBe(false)

    await text('start').trigger('click')
    await vi.advanceTimersByTimeAsync(1000)
    expect(text('agent-card').text()).toContain('本机状态：运行中')
    expect(text('agent-card').text()).toContain('当前链路：203.0.113.7:4242')
    expect(text('start').exists()).toBe(false)
    expect(text('stop').exists()).toBe(true)
    expect(text('check').text()).toBe('检查成功')
    expect(text('check').attributes('disabled')).toBeUndefined()
    expect(text('hint').exists()).toBe(false)
    wrapper.unmount()
  })

  it('without an overlay IP: nothing after the labels, no note, start disabled', async () => {
    http.deviceGet.mockResolvedValue({})
    const { text, wrapper } = await openScreen('T6', '')
    const deviceCard = text('device-card').text()
    expect(deviceCard).toMatch(/内网IP:\s*VelmoraIP:\s*\[打开访问\]$/)
    expect(deviceCard).not.toContain('备注')
    expect(text('start').attributes('disabled')).toBeDefined()
    wrapper.unmount()
  })

  it('shows the waiting hint while running and not yet checked', async () => {
    answerDevice(() => new Promise(() => {}))
    const { text, wrapper } = await openScreen()
    await text('start').trigger('click')
    await vi.advanceTimersByTimeAsync(1000)
    expect(text('check').text()).toBe('检查中...')
    expect(text('hint').text()).toBe('请耐心等待服务器连接成功，可能需要 1-2 分钟时间')
    wrapper.unmount()
  })
})
