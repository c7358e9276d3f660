import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick } from 'vue'
import {
  createStores,
  useDeviceStore,
  useLoadingStore,
  useMemberStore,
  type DeviceRecord,
  type MemberRecord,
} from '@/stores'

const member: MemberRecord = { avatar: 'a.png', id: 7, mobile: '13800000000', nickname: 'Lin', token: 'm-token' }
const device: DeviceRecord = {
  id: 3,
  deviceUid: 'uid-3',
  mac: '00:11:22:33:44:55',
  name: 'Home',
  token: 'd-token',
  product: 'Kilnpod K2',
  frpUrl: 'http://relay.example',
  lanUrl: '',
  host: null,
  isOwner: true,
  isOnline: true,
}
const storedDevice =
  '{"device":{"id":3,"deviceUid":"uid-3","mac":"00:11:22:33:44:55","name":"Home","token":"d-token",' +
  '"product":"Kilnpod K2","frpUrl":"http://relay.example","lanUrl":"","host":null,"isOwner":true,"isOnline":true}}'

/** A fresh page: new store registry over whatever local storage holds now. */
function newPage() {
  const stores = createStores()
  // Pinia applies plugins once the registry is installed in an application, as on the pages.
  createApp({ render: () => null }).use(stores)
  setActivePinia(stores)
}

beforeEach(() => {
  localStorage.clear()
  newPage()
})
afterEach(() => {
  vi.restoreAllMocks()
  localStorage.clear()
})

describe('member store', () => {
  it('stores the record as compact JSON in member order, and {} after clear()', async () => {
    const store = useMemberStore()
    store.set({ ...member })
    await nextTick()
    expect(localStorage.getItem('member')).toBe(
      '{"member":{"avatar":"a.png","id":7,"mobile":"13800000000","nickname":"Lin","token":"m-token"}}',
    )
    expect(store.token).toBe('m-token')

    store.clear()
    await nextTick()
    expect(localStorage.getItem('member')).toBe('{}')
    expect(store.token).toBeUndefined()
  })

  it('a new page starts with the stored record', async () => {
    useMemberStore().set({ ...member })
    useMemberStore().$persist()
    newPage()
    expect(useMemberStore().member).toEqual(member)
    expect(useMemberStore().token).toBe('m-token')
  })
})

describe('device store', () => {
  it('stores only the record, never vnetIp, however the state changes', async () => {
    const store = useDeviceStore()
    store.set({ ...device })
    store.vnetIp = '10.1.0.2'
    await nextTick()
    expect(localStorage.getItem('device')).toBe(storedDevice)

    // A change deep inside the record is written too, still without vnetIp.
    store.device!.lanUrl = 'http://192.168.1.9'
    await nextTick()
    expect(localStorage.getItem('device')).toBe(storedDevice.replace('"lanUrl":""', '"lanUrl":"http://192.168.1.9"'))

    // A change of vnetIp alone rewrites the key, with the record only.
    localStorage.removeItem('device')
    store.vnetIp = '10.1.0.3'
    await nextTick()
    expect(localStorage.getItem('device')).not.toContain('vnetIp')
    expect(JSON.parse(localStorage.getItem('device')!)).toEqual({ device: { ...device, lanUrl: 'http://192.168.1.9' } })
  })

  it('$persist() writes at once, so that a page can navigate right after', () => {
    const store = useDeviceStore()
    store.set({ ...device })
    store.$persist()
    expect(localStorage.getItem('device')).toBe(storedDevice)
  })

  it('a new page restores the record but not a stored vnetIp or foreign members', () => {
    localStorage.setItem('device', storedDevice.replace('{"device"', '{"vnetIp":"10.9.9.9","extra":1,"device"'))
    newPage()
    const store = useDeviceStore()
    expect(store.device).toEqual(device)
    expect(store.vnetIp).toBe('')
    expect(Object.keys(store.$state).sort()).toEqual(['device', 'vnetIp'])
  })
})

describe('restoring from local storage', () => {
  it.each([
    ['an array', '[1,2]'],
    ['a string', '"member"'],
    ['a number', '5'],
    ['null', 'null'],
    ['true', 'true'],
    ['text that is not JSON', '{"member":'],
    ['a null record', '{"member":null}'],
    ['an empty object', '{}'],
  ])('%s leaves the store at its initial state', (_, text) => {
    localStorage.setItem('member', text)
    localStorage.setItem('device', text.replace('member', 'device'))
    newPage()
    expect(useMemberStore().$state).toEqual({ member: undefined })
    expect(useDeviceStore().$state).toEqual({ vnetIp: '', device: undefined })
  })

  it('storage that cannot be read or written is ignored', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError')
    })
    newPage()
    const store = useMemberStore()
    expect(store.member).toBeUndefined()
    store.set({ ...member })
    expect(() => store.$persist()).not.toThrow()
    await nextTick()
    expect(store.token).toBe('m-token')
  })
})

describe('loading store', () => {
  it('start() and end() switch loading, which is never stored', async () => {
    setActivePinia(createPinia())
    const store = useLoadingStore()
    expect(store.loading).toBe(false)
    store.start()
    expect(store.loading).toBe(true)
    store.end()
    expect(store.loading).toBe(false)
    await nextTick()
    expect(localStorage.getItem('loading')).toBeNull()
  })
})
