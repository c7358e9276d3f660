// The console page's shell and router: which screen each address shows, which one is kept alive.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, onMounted, onUnmounted } from 'vue'
import App from '@/App.vue'
import { createConsoleRouter } from '@/router'
import { createStores, useDeviceStore, useLoadingStore } from '@/stores'

// The screens themselves are tested on their own; here each only counts its instances.
const lifecycle = vi.hoisted(() => ({ mounted: [] as string[], unmounted: [] as string[] }))
function screen(name: string) {
  return defineComponent({
    name,
    setup() {
      onMounted(() => lifecycle.mounted.push(name))
      onUnmounted(() => lifecycle.unmounted.push(name))
      return () => h('section', { class: 'screen' }, name)
    },
  })
}
vi.mock('@/views/MainView.vue', () => ({ default: screen('MainView') }))
vi.mock('@/views/SmbView.vue', () => ({ default: screen('SmbView') }))
vi.mock('@/views/SmbView2.vue', () => ({ default: screen('SmbView2') }))

async function openConsole(product?: string, start = '/') {
  const stores = createStores()
  const router = createConsoleRouter(stores)
  const wrapper = mount(App, { global: { plugins: [stores, router] }, attachTo: document.body })
  if (product !== undefined) useDeviceStore(stores).device = { product } as never
  await router.push(start)
  await flushPromises()
  const visit = async (path: string) => {
    await router.push(path)
    await flushPromises()
    return wrapper.find('.screen').exists() ? wrapper.find('.screen').text() : ''
  }
  return { wrapper, router, stores, visit }
}

beforeEach(() => {
  lifecycle.mounted.length = 0
  lifecycle.unmounted.length = 0
  window.history.replaceState(null, '', '/')
})
afterEach(() => {
  document.body.innerHTML = ''
})

describe('console router', () => {
  it.each([
    ['Kilnpod K2', 'SmbView'],
    ['Kilnpod', 'SmbView'],
    ['T7', 'SmbView2'],
    ['kilnpod K2', 'SmbView2'],
    [undefined, 'SmbView2'],
  ])('product %j gets %s at /smb', async (product, expected) => {
    const { visit } = await openConsole(product)
    expect(await visit('/smb')).toBe(expected)
    expect(window.location.hash).toBe('#/smb')
  })

  it('the SMB screen chosen on first entry holds for the page', async () => {
    const { visit, stores } = await openConsole('T8 Pro')
    expect(await visit('/smb')).toBe('SmbView2')
    await visit('/')
    useDeviceStore(stores).device = { product: 'Kilnpod K2' } as never
    expect(await visit('/smb')).toBe('SmbView2')
  })

  it('keeps the console alive across a visit to /smb; the SMB screen is made anew each time', async () => {
    const { visit } = await openConsole('Kilnpod K2')
    expect(window.location.pathname + window.location.hash).toBe('/#/')
    await visit('/smb')
    expect(await visit('/')).toBe('MainView')
    await visit('/smb')
    expect(lifecycle.mounted).toEqual(['MainView', 'SmbView', 'SmbView'])
    expect(lifecycle.unmounted).toEqual(['SmbView'])
  })

  it('/#/main shows the console as a separate kept-alive instance', async () => {
    const { visit } = await openConsole('T7', '/main')
    expect(lifecycle.mounted).toEqual(['MainView'])
    await visit('/smb')
    expect(await visit('/')).toBe('MainView')
    await visit('/smb')
    await visit('/main')
    await visit('/smb')
    await visit('/')
    expect(lifecycle.mounted).toEqual(['MainView', 'SmbView2', 'MainView', 'SmbView2', 'SmbView2'])
    expect(lifecycle.unmounted).toEqual(['SmbView2', 'SmbView2', 'SmbView2'])
  })

  it('an address that matches no route shows no screen', async () => {
    const { visit } = await openConsole('T7')
    expect(await visit('/elsewhere')).toBe('')
  })
})

describe('spinner overlay', () => {
  it('covers the console while the loading store is set', async () => {
    const { wrapper, stores } = await openConsole('T7')
    expect(wrapper.find('.loading-container').exists()).toBe(false)
    useLoadingStore(stores).start()
    await flushPromises()
    expect(wrapper.find('.loading-container > .loading-spin').exists()).toBe(true)
    useLoadingStore(stores).end()
    await flushPromises()
    expect(wrapper.find('.loading-container').exists()).toBe(false)
  })
})
