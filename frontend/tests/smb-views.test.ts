// Both SMB settings screens, mounted and clicked: what each reply shows, and the requests and state
// changes behind the switches, dialogs and share boxes. The device client and the host are replaced.
import { flushPromises, mount } from '@vue/test-utils'
import { setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { createStores, useDeviceStore, useLoadingStore, type DeviceRecord } from '@/stores'
import { dialog } from '@/ui/services'
import SmbView from '@/views/SmbView.vue'
import SmbView2 from '@/views/SmbView2.vue'
import DialogFrame from '@/components/DialogFrame.vue'
import { watchPage } from './support/page'

const http = vi.hoisted(() => ({ deviceGet: vi.fn(), devicePost: vi.fn() }))
vi.mock('@/api/device', async (original) => ({ ...(await original<object>()), ...http }))

async function settle() {
  for (let i = 0; i < 4; i++) {
    await flushPromises()
    await new Promise((r) => setTimeout(r, 20))
  }
}

const body = () => document.body
const $ = (selector: string) => body().querySelector(selector) as HTMLElement | null
const $$ = (selector: string) => [...body().querySelectorAll(selector)] as HTMLElement[]
const text = (selector: string) => $(selector)?.textContent?.replace(/\s+/g, ' ').trim()
const button = (scope: string, label: string) => $$(`${scope} button`).find((b) => b.textContent?.includes(label))!
async function type(selector: string, value: string) {
  const input = $(`${selector} input`) as HTMLInputElement
  input.value = value
  input.dispatchEvent(new Event('input'))
  await settle()
}

function answers(get: Record<string, unknown>, post: Record<string, unknown> = {}) {
  http.deviceGet.mockImplementation(async (path: string) => {
    const reply = get[path]
    if (reply instanceof Error || typeof reply === 'string') throw reply
    return reply
  })
  http.devicePost.mockImplementation(async (path: string) => {
    const reply = post[path]
    if (typeof reply === 'string') throw reply
    return reply
  })
}

const openFile = vi.fn()

async function mountScreen(screen: typeof SmbView, device: Partial<DeviceRecord>, vnetIp = '10.86.0.1') {
  const stores = createStores()
  setActivePinia(stores)
  const store = useDeviceStore()
  store.device = device as DeviceRecord
  store.vnetIp = vnetIp
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: screen }] })
  await router.push('/')
  window.go = { main: { App: { OpenFile: openFile, GetInterfaces: vi.fn() } } } as never
  const wrapper = mount(screen, {
    global: { plugins: [stores, router], stubs: { transition: false } },
    attachTo: body(),
  })
  await settle()
  return wrapper
}

// Whole screens with dialogs in jsdom: slow on a busy machine, yet each test is bounded.
vi.setConfig({ testTimeout: 60_000 })

beforeEach(() => {
  http.deviceGet.mockReset()
  http.devicePost.mockReset()
  openFile.mockReset().mockResolvedValue(null)
})
afterEach(() => {
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

const kilnpod = { product: 'Kilnpod K2', isOwner: true }
const info = {
  name: 'Kilnpod-Home',
  password: 'Nas2024pass1',
  nt1Status: 0,
  spaces: [
    { name: 'photos', path: '/storage1/my/photos', type: 1 },
    { name: 'public', path: '/storage1/public', type: '2' },
    { name: 'odd', path: '/odd', type: 3 },
  ],
}

describe('Kilnpod settings', () => {
  it('shows the reply: name, address, hidden password, compatibility and both lists', async () => {
    answers({ '/samba/info': info })
    await mountScreen(SmbView, kilnpod)
    expect(text('[data-test="lan-name"]')).toBe('Kilnpod-Home')
    expect(text('[data-test="address"]')).toBe('\\\\10.86.0.1')
    expect(text('[data-test="password"]')).toBe('************')
    expect($('[data-test="compat-card"]')).not.toBeNull()
    expect(
      $$('[data-test="private-card"] [data-test="share"]').map((b) => b.textContent?.replace(/\s+/g, ' ').trim()),
    ).toEqual(['挂载点名称：photos 文件夹路径：/storage1/my/photos'])
    expect($$('[data-test="public-card"] [data-test="share"]')).toHaveLength(1)
    $('[data-test="reveal"]')!.click()
    await settle()
    expect(text('[data-test="password"]')).toBe('Nas2024pass1')
    $('[data-test="reveal"]')!.click()
    await settle()
    expect(text('[data-test="password"]')).toBe('************')
  })

  it.each([
    ['a failed load', '设备忙', 'Orvantis', false, 0],
    ['a reply without nt1Status or spaces and with empty texts', { name: '', password: '' }, 'Orvantis', false, 0],
  ])('%s leaves the initial state', async (_title, reply, name, compat, shares) => {
    watchPage()
    answers({ '/samba/info': reply })
    await mountScreen(SmbView, kilnpod, '')
    expect(text('[data-test="lan-name"]')).toBe(name)
    expect(text('[data-test="address"]')).toBe('\\\\')
    expect(text('[data-test="password"]')).toBe('')
    expect($('[data-test="reveal"]')).toBeNull()
    expect($('[data-test="compat-card"]') !== null).toBe(compat)
    expect($$('[data-test="share"]')).toHaveLength(shares)
  })

  it('open hands the shown address to the host, also without an overlay IP', async () => {
    answers({ '/samba/info': {} })
    await mountScreen(SmbView, kilnpod, '')
    $('[data-test="open"]')!.click()
    expect(openFile).toHaveBeenCalledWith('\\\\')
  })

  it.each([
    [true, undefined, true],
    [true, '失败', false],
    [false, undefined, false],
  ])('switching compatibility to %s with failure %j ends %s, spinner shown meanwhile', async (to, failure, end) => {
    watchPage()
    answers({ '/samba/info': { ...info, nt1Status: to ? 0 : '1' } }, { '/samba/set/nt1/status': failure })
    await mountScreen(SmbView, kilnpod)
    let spinnerDuringRequest = false
    http.devicePost.mockImplementationOnce(async () => {
      spinnerDuringRequest = useLoadingStore().loading
      if (failure) throw failure
    })
    $('[data-test="compat-switch"]')!.click()
    await settle()
    expect(http.devicePost).toHaveBeenCalledWith('/samba/set/nt1/status', { nt1Status: to ? 1 : 0 })
    expect(spinnerDuringRequest).toBe(true)
    expect(useLoadingStore().loading).toBe(false)
    expect($('[data-test="compat-switch"]')!.classList.contains('n-switch--active')).toBe(end)
  })

  it('add: warnings first, a default name from the first folder only, then enable and a reload', async () => {
    const page = watchPage()
    answers(
      {
        '/samba/info': info,
        '/extdev/list': [{ name: '移动硬盘 1', path: '/mnt/usb2', total_size: 1, used_size: 0 }],
        '/filemanager/get': [{ name: 'Photo-Backup_2024', path: '/mnt/usb2/Photo-Backup_2024', is_dir: true }],
      },
      { '/samba/enable': null },
    )
    await mountScreen(SmbView, kilnpod)
    $$('[data-test="add-share"]')[1].click()
    await settle()
    button('[data-test="add-dialog"]', '确认').click()
    await settle()
    expect(page.warnings().map(([t]) => t)).toEqual(['请选择文件夹'])
    const choose = async (enterRow: boolean) => {
      $('[data-test="choose-folder"]')!.click()
      await settle()
      if (enterRow) {
        $('[data-test="dir-row"]')!.click()
        await settle()
      }
      $('[data-test="dir-confirm"]')!.click()
      await settle()
    }
    await choose(false)
    expect(text('[data-test="chosen-folder"]')).toBe('/mnt/usb2')
    expect(($('[data-test="mount-name"] input') as HTMLInputElement).value).toBe('移动硬盘1')
    await choose(true)
    expect(text('[data-test="chosen-folder"]')).toBe('/mnt/usb2/Photo-Backup_2024')
    expect(($('[data-test="mount-name"] input') as HTMLInputElement).value).toBe('移动硬盘1')
    await type('[data-test="mount-name"]', '')
    button('[data-test="add-dialog"]', '确认').click()
    await settle()
    expect(page.warnings().map(([t]) => t)).toEqual(['请选择文件夹', '请设置挂载点名称'])
    await type('[data-test="mount-name"]', 'Backup')
    const loadsBefore = http.deviceGet.mock.calls.filter(([path]) => path === '/samba/info').length
    button('[data-test="add-dialog"]', '确认').click()
    await settle()
    expect(http.devicePost).toHaveBeenCalledWith('/samba/enable', {
      path: '/mnt/usb2/Photo-Backup_2024',
      name: 'Backup',
      type: 2,
    })
    expect($('[data-test="add-dialog"]')).toBeNull()
    expect(http.deviceGet.mock.calls.filter(([path]) => path === '/samba/info').length).toBe(loadsBefore + 1)
    $$('[data-test="add-share"]')[0].click()
    await settle()
    expect(text('[data-test="chosen-folder"]')).toBe('')
    expect(($('[data-test="mount-name"] input') as HTMLInputElement).value).toBe('')
  })

  describe('removing a share through the confirmation dialog', () => {
    const privateShares = () => $$('[data-test="private-card"] [data-test="share"]')
    const confirmation = () => $$('.n-dialog').find((d) => d.textContent?.includes('确定要取消该文件夹共享吗?'))
    const dialogButton = (label: string) =>
      [...confirmation()!.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)!
    /** A reply the test releases when it wants. */
    function pending<T>() {
      let release!: (value: T) => void
      let refuse!: (reason: unknown) => void
      const promise = new Promise<T>((resolve, reject) => ((release = resolve), (refuse = reject)))
      return { promise, release, refuse }
    }
    let removal: ReturnType<typeof pending<null>>
    let reload: ReturnType<typeof pending<unknown>>

    async function openConfirmation() {
      removal = pending()
      reload = pending()
      answers({ '/samba/info': info })
      http.devicePost.mockImplementation(() => removal.promise)
      await mountScreen(SmbView, kilnpod)
      http.deviceGet.mockImplementation(() => reload.promise)
      const opened = vi.spyOn(dialog, 'error')
      privateShares()[0]!.querySelector<HTMLElement>('.n-base-close')!.click()
      await settle()
      expect(opened.mock.calls[0]![0]).toMatchObject({
        title: '提示',
        content: '确定要取消该文件夹共享吗?',
        showIcon: false,
        closable: false,
        maskClosable: false,
        closeOnEsc: false,
        autoFocus: false,
        positiveText: '确定',
        negativeText: '取消',
      })
      expect(confirmation()).toBeDefined()
    }

    it('confirm stays busy through the removal and the reload: a second press sends nothing', async () => {
      await openConfirmation()
      dialogButton('确定').click()
      await settle()
      expect(dialogButton('确定').disabled).toBe(true)
      expect(dialogButton('取消').disabled).toBe(false)
      dialogButton('确定').click()
      await settle()
      expect(http.devicePost.mock.calls).toEqual([['/samba/disable', { name: 'photos' }]])

      // Removed: the box goes at once; the dialog stays busy while the settings load again.
      removal.release(null)
      await settle()
      expect(privateShares()).toHaveLength(0)
      expect(http.deviceGet).toHaveBeenCalledTimes(2)
      expect(dialogButton('确定').disabled).toBe(true)
      dialogButton('确定').click()
      reload.release({ spaces: [] })
      await settle()
      expect(confirmation()).toBeUndefined()
      expect(http.devicePost).toHaveBeenCalledTimes(1)
    })

    it('a refused removal closes the dialog and keeps the box, without a reload', async () => {
      await openConfirmation()
      dialogButton('确定').click()
      await settle()
      removal.refuse('共享不存在')
      await settle()
      expect(confirmation()).toBeUndefined()
      expect(privateShares()).toHaveLength(1)
      expect(http.deviceGet).toHaveBeenCalledTimes(1)
    })

    it('"取消" closes the dialog while the removal runs; the list then follows the reload', async () => {
      await openConfirmation()
      dialogButton('确定').click()
      await settle()
      dialogButton('取消').click()
      await settle()
      expect(confirmation()).toBeUndefined()
      expect(privateShares()).toHaveLength(1)
      removal.release(null)
      reload.release({ spaces: [{ name: 'music', path: '/mnt/music', type: 1 }] })
      await settle()
      expect(privateShares().map((b) => b.textContent)).toEqual([expect.stringContaining('music')])
      expect(http.devicePost).toHaveBeenCalledTimes(1)
    })

    it('"取消" before confirming sends nothing and keeps the box', async () => {
      await openConfirmation()
      dialogButton('取消').click()
      await settle()
      expect(confirmation()).toBeUndefined()
      expect(privateShares()).toHaveLength(1)
      expect(http.devicePost).not.toHaveBeenCalled()
    })
  })

  it('password: the rule refuses, a change shows the new password and clears the input', async () => {
    const page = watchPage()
    answers({ '/samba/info': info }, { '/samba/set/password': null })
    await mountScreen(SmbView, kilnpod)
    $('[data-test="change-password"]')!.click()
    await settle()
    await type('[data-test="new-password"]', 'short_1')
    button('[data-test="password-dialog"]', '确认').click()
    await settle()
    expect(page.warnings().map(([t]) => t)).toEqual(['请设置正确的密码'])
    await type('[data-test="new-password"]', 'NewPass2025')
    button('[data-test="password-dialog"]', '确认').click()
    await settle()
    expect(http.devicePost).toHaveBeenCalledWith('/samba/set/password', { password: 'NewPass2025' })
    expect($('[data-test="password-dialog"]')).toBeNull()
    expect(text('[data-test="password"]')).toBe('***********')
    $('[data-test="change-password"]')!.click()
    await settle()
    expect(($('[data-test="new-password"] input') as HTMLInputElement).value).toBe('')
  })
})

describe('other models', () => {
  const plainInfo = { netbiosName: '工作室-NAS', status: '0', share_status: 0, space: 'photos', share_space: '' }

  it.each([
    ['owner', true, true],
    ['not the owner', false, false],
  ])('%s: "0" reads as on, public card shown %s', async (_title, isOwner, publicCard) => {
    answers({ '/samba/info': plainInfo, '/sysinfo/network/interface': { ip: '192.168.50.13' } })
    await mountScreen(SmbView2, { product: 'T7 Plus', isOwner })
    expect(text('[data-test="lan-name"]')).toBe('工作室-NAS')
    expect(text('[data-test="lan-line"] [data-test="address"]')).toBe('\\\\192.168.50.13')
    expect(text('[data-test="remote-line"]')).toContain('\\\\10.86.0.1')
    expect(text('[data-test="remote-line"]')).toContain('（远程）')
    expect($('[data-test="personal-switch"]')!.classList.contains('n-switch--active')).toBe(true)
    expect(text('[data-test="personal-mount"]')).toBe('文件夹挂载点：photos')
    expect($('[data-test="public-card"]') !== null).toBe(publicCard)
  })

  it('failed loads leave the initial state', async () => {
    watchPage()
    answers({ '/samba/info': '忙', '/sysinfo/network/interface': '忙' })
    await mountScreen(SmbView2, { product: 'T6', isOwner: true })
    expect(text('[data-test="lan-name"]')).toBe('Orvantis')
    expect(text('[data-test="lan-line"] [data-test="address"]')).toBe('\\\\')
    expect($('[data-test="personal-switch"]')!.classList.contains('n-switch--active')).toBe(false)
    expect($('[data-test="personal-mount"]')).toBeNull()
  })

  it('enabling without a password sends the folder name alone, even with account text typed', async () => {
    const page = watchPage()
    answers(
      {
        '/samba/info': {},
        '/sysinfo/network/interface': {},
        '/filemanager/get': [{ name: 'docs', path: '/storage1/my/docs', is_dir: true }],
      },
      { '/samba/enable': undefined },
    )
    await mountScreen(SmbView2, { product: 'T7 Plus', isOwner: true })
    $('[data-test="personal-switch"]')!.click()
    await settle()
    button('[data-test="settings-dialog"]', '确认').click()
    await settle()
    expect(page.warnings().map(([t]) => t)).toEqual(['请选择文件夹'])
    $('[data-test="choose-folder"]')!.click()
    await settle()
    $('[data-test="dir-row"]')!.click()
    await settle()
    $('[data-test="dir-confirm"]')!.click()
    await settle()
    expect(text('[data-test="chosen-folder"]')).toBe('docs')
    await type('[data-test="account-name"]', '1a')
    await type('[data-test="account-password"]', 'bad')
    button('[data-test="settings-dialog"]', '确认').click()
    await settle()
    expect(page.warnings().map(([t]) => t)).toEqual(['请选择文件夹', '请设置正确的账号名称'])
    $('[data-test="password-free"] input')!.click()
    await settle()
    expect($('[data-test="account-name"]')).toBeNull()
    button('[data-test="settings-dialog"]', '确认').click()
    await settle()
    expect(http.devicePost.mock.calls).toEqual([['/samba/enable', { folderName: 'docs' }]])
    expect($('[data-test="settings-dialog"]')).toBeNull()
    expect($('[data-test="personal-switch"]')!.classList.contains('n-switch--active')).toBe(true)
    expect($('[data-test="personal-mount"]')).toBeNull()
  })

  it('turning personal sharing off clears folder and account but keeps the mount point and radio choice', async () => {
    answers(
      { '/samba/info': { status: 1, space: 'docs' }, '/sysinfo/network/interface': {} },
      { '/samba/disable': null },
    )
    await mountScreen(SmbView2, { product: 'T7 Plus', isOwner: true })
    $('[data-test="personal-switch"]')!.click()
    await settle()
    expect(http.devicePost).toHaveBeenCalledWith('/samba/disable')
    expect($('[data-test="personal-switch"]')!.classList.contains('n-switch--active')).toBe(false)
    expect(text('[data-test="personal-mount"]')).toBe('文件夹挂载点：docs')
    $('[data-test="personal-switch"]')!.click()
    await settle()
    expect(text('[data-test="chosen-folder"]')).toBe('')
    expect(($('[data-test="account-name"] input') as HTMLInputElement).value).toBe('')
  })

  it.each([
    [0, undefined, true, 'public'],
    [1, undefined, false, ''],
    [0, '忙', false, ''],
  ])('public switch from %j with failure %j: on %s, mount %j', async (from, failure, on, mount) => {
    watchPage()
    answers(
      { '/samba/info': { share_status: from }, '/sysinfo/network/interface': {} },
      { '/samba/enable/share': failure ?? { space: 'public' }, '/samba/disable/share': failure ?? null },
    )
    await mountScreen(SmbView2, { product: 'T7 Plus', isOwner: true })
    $('[data-test="public-switch"]')!.click()
    await settle()
    expect(http.devicePost).toHaveBeenCalledWith(from ? '/samba/disable/share' : '/samba/enable/share')
    expect($('[data-test="public-switch"]')!.classList.contains('n-switch--active')).toBe(on)
    expect(text('[data-test="public-mount"]') ?? '').toBe(mount ? `文件夹挂载点：${mount}` : '')
    expect(useLoadingStore().loading).toBe(false)
  })
})

describe('settings dialog frame, shared by both screens', () => {
  /** The dialog open over a page, as a screen holds it; `busy` as the screen sets it. */
  async function openDialog(busy: boolean) {
    const confirm = vi.fn(async () => false as const)
    const shown = ref(true)
    const screen = defineComponent(
      () => () =>
        h(
          DialogFrame,
          {
            show: shown.value,
            'onUpdate:show': (v: boolean) => (shown.value = v),
            title: '设置',
            busy,
            onConfirm: confirm,
          },
          () => h('p', '内容'),
        ),
    )
    const wrapper = mount(screen, { attachTo: body() })
    await settle()
    expect(text('.n-dialog')).toContain('内容')
    return { wrapper, confirm, shown, dialogButton: (label: string) => button('.n-dialog', label) as HTMLButtonElement }
  }

  it.each([
    ['not busy', false],
    ['busy', true],
  ])('%s: "取消" closes it', async (_, busy) => {
    const { shown, dialogButton } = await openDialog(busy)
    expect(dialogButton('取消').disabled).toBe(false)
    dialogButton('取消').click()
    await settle()
    expect(shown.value).toBe(false)
  })

  it.each([
    ['not busy', false, 1],
    ['busy', true, 0],
  ])('%s: confirm is pressed as often as it can be', async (_, busy, presses) => {
    const { confirm, shown, dialogButton } = await openDialog(busy)
    expect(dialogButton('确认').disabled).toBe(busy)
    dialogButton('确认').click()
    await settle()
    expect(confirm).toHaveBeenCalledTimes(presses)
    expect(shown.value).toBe(true) // confirm returned false: the dialog stays
  })

  it.each([
    ['not busy', false, false],
    ['busy', true, true],
  ])('%s: Esc or a click beside it closes it unless busy', async (_, busy, stays) => {
    const esc = await openDialog(busy)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape', bubbles: true }))
    await settle()
    expect(esc.shown.value).toBe(stays)
    esc.wrapper.unmount()

    const mask = await openDialog(busy)
    const beside = $('.n-modal-container .n-modal-mask') ?? $('.n-modal-body-wrapper')!
    beside.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    beside.dispatchEvent(new MouseEvent('mouseup', { bubbles: true }))
    await settle()
    expect(mask.shown.value).toBe(stays)
  })
})
