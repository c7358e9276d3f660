// The folder picker and the new-folder dialog, mounted and clicked. The device client is replaced,
// so each test says what the NAS answers.
import { flushPromises, mount } from '@vue/test-utils'
import { setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import NewDirModal from '@/components/NewDirModal.vue'
import SelectDirModal from '@/components/SelectDirModal.vue'
import { createStores, useDeviceStore, type DeviceRecord } from '@/stores'
import { watchPage } from './support/page'

const http = vi.hoisted(() => ({ deviceGet: vi.fn(), devicePost: vi.fn() }))
vi.mock('@/api/device', async (original) => ({ ...(await original<object>()), ...http }))

const folder = (parent: string, name: string) => ({
  name,
  path: `${parent}/${name}`,
  is_dir: true,
  ext: '',
  size: 0,
  modified_time: 1,
})
const tree: Record<string, unknown[]> = {
  '/storage1/my': [
    folder('/storage1/my', 'photos'),
    folder('/storage1/my', 'documents'),
    { ...folder('/storage1/my', 'a.txt'), is_dir: false },
  ],
  '/storage1/my/photos': [folder('/storage1/my/photos', '2024')],
  '/storage1/my/photos/2024': [],
  '/mnt/usb1': [folder('/mnt/usb1', 'DCIM')],
  '/mnt/usb2': [folder('/mnt/usb2', '电影')],
}
const usbDevices = [
  { name: 'USB1', path: '/mnt/usb1', total_size: 1, used_size: 0 },
  { name: '移动硬盘 1', path: '/mnt/usb2', total_size: 1, used_size: 0 },
]

function nasAnswers(extdev: () => Promise<unknown> = async () => usbDevices) {
  http.deviceGet.mockImplementation(async (path: string, options?: { params?: { src: string } }) => {
    if (path === '/extdev/list') return extdev()
    if (path === '/filemanager/get') return tree[options!.params!.src]
    throw new Error(`unexpected ${path}`)
  })
}

async function settle() {
  for (let i = 0; i < 5; i++) {
    await flushPromises()
    await new Promise((r) => setTimeout(r, 20))
  }
}

const body = () => document.body
const rows = () => [...body().querySelectorAll('[data-test="dir-row"]')].map((row) => row.textContent?.trim())
const tabs = () => [...body().querySelectorAll('.select-dir-tab')].map((tab) => tab.textContent)
const click = async (selector: string, index = 0) => {
  ;(body().querySelectorAll(selector)[index] as HTMLElement).click()
  await settle()
}
const clickRow = (name: string) => {
  const row = [...body().querySelectorAll('[data-test="dir-row"]')].find((r) => r.textContent?.trim() === name)
  ;(row as HTMLElement).click()
  return settle()
}
const pickerShown = () => body().querySelector('[data-test="select-dir-modal"]') !== null

function mountPicker(product: string, firstDir = false) {
  const stores = createStores()
  setActivePinia(stores)
  useDeviceStore().device = { product } as DeviceRecord
  const selected = ref<unknown[]>([])
  const Host = defineComponent({
    setup(_, { expose }) {
      const picker = ref<InstanceType<typeof SelectDirModal>>()
      expose({ open: () => picker.value!.open() })
      return () => h(SelectDirModal, { ref: picker, firstDir, onSelected: (s: unknown) => selected.value.push(s) })
    },
  })
  const wrapper = mount(Host, { global: { plugins: [stores], stubs: { transition: false } }, attachTo: body() })
  return {
    wrapper,
    selected,
    open: async () => (await (wrapper.vm as unknown as { open(): Promise<void> }).open(), settle()),
  }
}

// Dialogs in jsdom: slow on a busy machine, yet each test is bounded.
vi.setConfig({ testTimeout: 60_000 })

beforeEach(() => {
  http.deviceGet.mockReset()
  http.devicePost.mockReset()
  window.localStorage.clear()
})
afterEach(() => {
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('folder picker', () => {
  it('browse mode on other models: one tab, walk down, up, and confirm the joined names', async () => {
    nasAnswers()
    const { open, selected } = mountPicker('T7 Plus')
    await open()
    expect(tabs()).toEqual(['我的文件'])
    expect(rows()).toEqual(['photos', 'documents'])
    expect(body().querySelector('[data-test="dir-up"]')!.hasAttribute('disabled')).toBe(true)
    await clickRow('photos')
    await clickRow('2024')
    expect(rows()).toEqual([])
    expect(body().querySelector('[data-test="dir-current"]')!.textContent).toBe('2024')
    await click('[data-test="dir-up"]')
    expect(body().querySelector('[data-test="dir-current"]')!.textContent).toBe('photos')
    await click('[data-test="dir-confirm"]')
    expect(selected.value).toEqual([{ path: '/storage1/my/photos', name: '/我的文件/photos' }])
    expect(pickerShown()).toBe(false)
  })

  it('Kilnpod models: a tab per external device; switching tabs enters that root', async () => {
    nasAnswers()
    const { open, selected } = mountPicker('Kilnpod K2')
    await open()
    expect(tabs()).toEqual(['USB1', '移动硬盘 1'])
    expect(rows()).toEqual(['DCIM'])
    ;([...body().querySelectorAll('.n-tabs-tab')][1] as HTMLElement).click()
    await settle()
    expect(rows()).toEqual(['电影'])
    await click('[data-test="dir-confirm"]')
    expect(selected.value).toEqual([{ path: '/mnt/usb2', name: '/移动硬盘 1' }])
  })

  it('Kilnpod models: a failed device list keeps the picker closed', async () => {
    nasAnswers(() => Promise.reject('忙'))
    const { open } = mountPicker('Kilnpod K2')
    await open()
    expect(pickerShown()).toBe(false)
    expect(http.deviceGet).toHaveBeenCalledTimes(1)
  })

  it('Kilnpod models with no device: no tab, no row, new folder disabled, confirm raises nothing', async () => {
    nasAnswers(async () => [])
    const { open, selected } = mountPicker('Kilnpod K2')
    await open()
    expect(tabs()).toEqual([])
    expect(rows()).toEqual([])
    expect(body().querySelector('[data-test="new-dir"]')!.hasAttribute('disabled')).toBe(true)
    await click('[data-test="dir-confirm"]')
    expect(selected.value).toEqual([])
    expect(pickerShown()).toBe(false)
  })

  it('first-level mode: a click picks without entering; the pick outlives closing, the highlight does not', async () => {
    nasAnswers()
    const { open, selected } = mountPicker('T6', true)
    await open()
    await click('[data-test="dir-confirm"]')
    expect(selected.value).toEqual([])
    await open()
    await clickRow('documents')
    expect(rows()).toEqual(['photos', 'documents'])
    expect(body().querySelector('.select-dir-row.picked')!.textContent!.trim()).toBe('documents')
    await click('[data-test="dir-cancel"]')
    await open()
    expect(body().querySelector('.select-dir-row.picked')).toBeNull()
    await click('[data-test="dir-confirm"]')
    expect(selected.value).toEqual([{ path: '/storage1/my/documents', name: 'documents' }])
  })

  it('rows load their picture lazily over the loading animation', async () => {
    nasAnswers()
    const { open } = mountPicker('T7')
    await open()
    const icon = body().querySelector('[data-test="dir-row"] .folder-icon')!
    expect(icon.getAttribute('data-state')).toBe('loading')
    expect(icon.querySelector('.folder-icon-picture')!.getAttribute('loading')).toBe('lazy')
    expect(icon.querySelector('.folder-icon-loading')).not.toBeNull()
    icon.querySelector('.folder-icon-picture')!.dispatchEvent(new Event('load'))
    await settle()
    expect(icon.querySelector('.folder-icon-loading')).toBeNull()
    const second = body().querySelectorAll('[data-test="dir-row"] .folder-icon')[1]
    second.querySelector('.folder-icon-picture')!.dispatchEvent(new Event('error'))
    await settle()
    expect(second.getAttribute('data-state')).toBe('failed')
    expect(second.querySelector('img')).toBeNull()
    expect(second.querySelector('svg')).not.toBeNull()
  })
})

describe('new-folder dialog', () => {
  function mountDialog(confirmFn: (name: string) => Promise<unknown>) {
    setActivePinia(createStores())
    const wrapper = mount(NewDirModal, {
      props: { confirmFn },
      global: { stubs: { transition: false } },
      attachTo: body(),
    })
    const input = () => body().querySelector('[data-test="new-dir-name"] input') as HTMLInputElement
    return {
      open: async () => (wrapper.vm.open(), settle()),
      type: async (text: string) => {
        input().value = text
        input().dispatchEvent(new Event('input'))
        await settle()
      },
      input,
      shown: () => body().querySelector('[data-test="new-dir-modal"]') !== null,
      button: (text: string) =>
        [...body().querySelectorAll('[data-test="new-dir-modal"] button')].find((b) =>
          b.textContent?.includes(text),
        ) as HTMLButtonElement,
    }
  }

  it('opens empty with the focus in its field, limited to 128 characters', async () => {
    const dialog = mountDialog(async () => {})
    await dialog.open()
    expect(dialog.input().placeholder).toBe('请输入文件夹名称')
    expect(dialog.input().maxLength).toBe(128)
    expect(document.activeElement).toBe(dialog.input())
  })

  it.each([
    ['  Photos  ', ['Photos'], false, []],
    ['   ', [], true, []],
    ['a:b', [], false, ['不能包含特殊字符']],
  ])('name %j: created %j, still open %s, warnings %j', async (name, created, open, warnings) => {
    const page = watchPage()
    const confirmFn = vi.fn(async (_name: string) => {})
    const dialog = mountDialog(confirmFn)
    await dialog.open()
    await dialog.type(name)
    dialog.button('确认').click()
    await settle()
    expect(confirmFn.mock.calls.map(([n]) => n)).toEqual(created)
    expect(dialog.shown()).toBe(open)
    expect(page.warnings().map(([text]) => text)).toEqual(warnings)
  })

  it('while busy it cannot be closed; a failure keeps the name and clears busy', async () => {
    let fail: (reason: unknown) => void = () => {}
    const dialog = mountDialog(() => new Promise((_, reject) => (fail = reject)))
    await dialog.open()
    await dialog.type('New')
    dialog.button('确认').click()
    await settle()
    expect(dialog.button('确认').disabled).toBe(true)
    dialog.button('取消').click()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', code: 'Escape' }))
    await settle()
    expect(dialog.shown()).toBe(true)
    fail('文件夹已存在')
    await settle()
    expect(dialog.shown()).toBe(true)
    expect(dialog.input().value).toBe('New')
    expect(dialog.button('确认').disabled).toBe(false)
    dialog.button('取消').click()
    await settle()
    expect(dialog.shown()).toBe(false)
  })

  it('opening again clears the name', async () => {
    const dialog = mountDialog(async () => {})
    await dialog.open()
    await dialog.type('Old')
    dialog.button('取消').click()
    await settle()
    await dialog.open()
    expect(dialog.input().value).toBe('')
  })
})
