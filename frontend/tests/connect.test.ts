// The connection page, mounted as its entry script mounts it: what each answer of "/sysinfo/" leads
// to, with and without a stored device record. The device client is replaced; the stores and their
// persistence are real.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { page } from '@/navigation'
import { createStores } from '@/stores'
import { dialog, message } from '@/ui/services'
import Connect from '@/views/Connect.vue'

const http = vi.hoisted(() => ({ deviceGet: vi.fn() }))
vi.mock('@/api/device', async (original) => ({ ...(await original<object>()), deviceGet: http.deviceGet }))

const picked = {
  id: 7,
  deviceUid: 'uid-7',
  mac: 'aa:bb:cc:dd:ee:07',
  name: '客厅',
  token: 'd-token',
  product: 'T7 Plus',
  frpUrl: 'http://relay.example',
  lanUrl: '',
  host: 'h',
  isOwner: true,
  isOnline: true,
}

/** The page's ways out, watched: where it would reload, and the warnings and dialogs it shows. */
function watchPage() {
  /** The lanUrl in local storage at each reload: the next page reads it from there. */
  const storedAtReload: unknown[] = []
  return {
    storedAtReload,
    reloadAt: vi.spyOn(page, 'reloadAt').mockImplementation(() => void storedAtReload.push(storedDevice()?.lanUrl)),
    warning: vi.spyOn(message, 'warning').mockImplementation(() => undefined as never),
    dialogWarning: vi.spyOn(dialog, 'warning').mockImplementation(() => undefined as never),
  }
}
let watch: ReturnType<typeof watchPage>

beforeEach(() => {
  http.deviceGet.mockReset()
  watch = watchPage()
})
afterEach(() => {
  vi.restoreAllMocks()
  localStorage.clear()
  document.body.innerHTML = ''
})

/** Opens the page with `stored` under the key "device" (nothing when absent) and lets it run. */
async function openPage(stored: object | undefined, answer: () => Promise<unknown>) {
  if (stored) localStorage.setItem('device', JSON.stringify({ device: stored }))
  http.deviceGet.mockImplementation(answer)
  const wrapper = mount(Connect, { global: { plugins: [createStores()] }, attachTo: document.body })
  await flushPromises()
  expect(http.deviceGet.mock.calls).toEqual([['/sysinfo/', { noShowErr: true }]])
  expect(wrapper.text()).toBe('设备连接中...')
  return wrapper
}

const storedDevice = () => JSON.parse(localStorage.getItem('device') ?? 'null')?.device

const failed = (reason: unknown) => () => Promise.reject(reason)
const replies = (payload: unknown) => () => Promise.resolve(payload)

describe('connection page', () => {
  it.each([
    // what the NAS answers, the lanUrl stored, the warning, the dialog's content, the answer
    ['a LAN address', 'http://192.168.50.7', false, undefined, replies({ network: { ip: '192.168.50.7' }, uptime: 5 })],
    ['an empty object', '', true, undefined, replies({})],
    ['a network without ip', '', true, undefined, replies({ network: {} })],
    ['an empty ip', '', true, undefined, replies({ network: { ip: '' } })],
    ['a reason from the NAS', '', false, '设备忙', failed('设备忙')],
    ['a transport failure', '', false, 'timeout of 60000ms exceeded', failed(new Error('timeout of 60000ms exceeded'))],
    ['a failure that says nothing', '', false, 'response error', failed(new Error(''))],
  ])('with a stored device, %s: lanUrl %j, warning %s, dialog %j', async (_, lanUrl, warned, reason, answer) => {
    await openPage(picked, answer)

    expect(storedDevice()).toEqual({ ...picked, lanUrl })
    // On to the console only with an address, at "/" without a new history entry, once the address
    // is in local storage.
    expect(watch.reloadAt.mock.calls).toEqual(lanUrl ? [['/']] : [])
    expect(watch.storedAtReload).toEqual(lanUrl ? [lanUrl] : [])
    // The default warning: 3000 ms, not closable.
    expect(watch.warning.mock.calls).toEqual(warned ? [['获取设备ip失败']] : [])
    expect(watch.dialogWarning.mock.calls).toEqual(
      reason === undefined
        ? []
        : [[{ title: '设备连接失败', content: reason, showIcon: false, closable: false, maskClosable: false }]],
    )
  })

  it.each([
    ['a LAN address', replies({ network: { ip: '192.168.50.7' } })],
    ['an empty object', replies({})],
  ])('without a stored device, %s changes nothing and stays', async (_, answer) => {
    await openPage(undefined, answer)
    expect(storedDevice()).toBeUndefined()
    expect(watch.reloadAt).not.toHaveBeenCalled()
    expect(watch.warning).not.toHaveBeenCalled()
    expect(watch.dialogWarning).not.toHaveBeenCalled()
  })

  it('without a stored device, a failure still opens the dialog', async () => {
    await openPage(undefined, failed('设备离线'))
    expect(watch.dialogWarning.mock.calls).toEqual([
      [{ title: '设备连接失败', content: '设备离线', showIcon: false, closable: false, maskClosable: false }],
    ])
    expect(localStorage.getItem('device')).toBeNull()
  })
})
