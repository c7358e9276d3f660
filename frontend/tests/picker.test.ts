// Device picker: records built from the cloud's list, card buttons, hand-over and sign-out on 61/-1.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createStores, useDeviceStore, useMemberStore } from '@/stores'
import DevicePicker from '@/views/login/DevicePicker.vue'
import { cardButton, deviceRecordFrom, deviceRecordsFrom, toBoolean } from '@/views/login/picker'
import { watchPage } from './support/page'

const cloud = vi.hoisted(() => ({ cloudPost: vi.fn(), cloudGet: vi.fn() }))
vi.mock('@/api/cloud', () => cloud)

describe('record from a list element', () => {
  it.each([
    [undefined, false],
    [null, false],
    [false, false],
    [0, false],
    ['', false],
    [true, true],
    [1, true],
    [2, true],
    ['0', true],
    ['false', true],
    [{}, true],
    [[], true],
  ])('%j is %s', (value, expected) => {
    expect(toBoolean(value)).toBe(expected)
  })

  it('builds the record field by field in the stored order, label as product, lanUrl empty', () => {
    const element = {
      isOnline: 1,
      label: 'T7 Plus',
      extra: 'dropped',
      id: 2003,
      deviceUid: 'uid',
      mac: '9C:2F:4E:10:00:03',
      name: '工作室',
      token: 'list-token',
      frpUrl: 'http://relay/d/uid',
      host: null,
      lanUrl: 'http://ignored',
    }
    expect(JSON.stringify(deviceRecordFrom(element))).toBe(
      '{"id":2003,"deviceUid":"uid","mac":"9C:2F:4E:10:00:03","name":"工作室","token":"list-token",' +
        '"product":"T7 Plus","frpUrl":"http://relay/d/uid","lanUrl":"","host":null,"isOwner":false,"isOnline":true}',
    )
  })

  it.each([[undefined], [null], [{}], [{ list: null }], [{ list: 'x' }]])(
    'a payload %j gives no records',
    (payload) => {
      expect(deviceRecordsFrom(payload)).toEqual([])
    },
  )

  it('an element without a label gets an empty product, which no model rule matches', () => {
    const [record] = deviceRecordsFrom({ list: [{ id: 1, isOnline: true }] })
    expect(record.product).toBe('')
    expect(cardButton(record)).toEqual({ text: '连接设备', disabled: false })
  })
})

describe('card button', () => {
  it.each([
    ['T8 Pro', true, '暂不支持', true],
    ['T8', false, '暂不支持', true],
    ['Kilnpod K2', true, '连接设备', false],
    ['T7', true, '连接设备', false],
    ['T7', false, '设备离线', true],
    ['Kilnpod K1', false, '设备离线', true],
    ['XT8', true, '连接设备', false],
  ])('%s online=%s: %s, disabled=%s', (product, isOnline, text, disabled) => {
    expect(cardButton({ product, isOnline })).toEqual({ text, disabled })
  })
})

describe('picker screen', () => {
  const kilnpod = {
    id: 1,
    deviceUid: 'k',
    mac: 'MAC-K',
    name: '客厅',
    token: 'k-token',
    label: 'Kilnpod K2',
    frpUrl: 'http://r/k',
    host: 'h',
    isOwner: true,
    isOnline: true,
  }
  const t7 = { ...kilnpod, id: 2, deviceUid: 't', mac: 'MAC-T', name: '书房', token: 'stale', label: 'T7', isOnline: 1 }
  const t8 = { ...kilnpod, id: 3, deviceUid: 'e', mac: 'MAC-E', name: '新款', label: 'T8 Pro' }
  const offline = { ...kilnpod, id: 4, deviceUid: 'o', mac: 'MAC-O', name: '办公室', label: 'Kilnpod K1', isOnline: 0 }

  let shown: ReturnType<typeof watchPage>
  beforeEach(() => {
    localStorage.clear()
    localStorage.setItem('member', '{"member":{"token":"m-token"}}')
    cloud.cloudGet.mockReset()
    cloud.cloudPost.mockReset()
    shown = watchPage()
  })
  afterEach(() => {
    vi.restoreAllMocks()
    document.body.innerHTML = ''
  })

  async function openPicker() {
    const stores = createStores()
    const wrapper = mount(DevicePicker, { global: { plugins: [stores] }, attachTo: document.body })
    await flushPromises()
    const cards = () =>
      wrapper.findAll('[data-test="device-card"]').map((card) => ({
        text: card.text(),
        disabled: card.find('button').attributes('disabled') !== undefined,
        press: () => card.find('button').trigger('click'),
      }))
    return { wrapper, cards, member: useMemberStore(stores), device: useDeviceStore(stores) }
  }

  it('lists the devices with the member token and shows their cards in order', async () => {
    cloud.cloudGet.mockResolvedValue({ list: [kilnpod, t7, t8, offline] })
    const { cards } = await openPicker()
    expect(cloud.cloudGet).toHaveBeenCalledWith('/member/device/self', { headers: { Authorization: 'm-token' } })
    expect(cards().map((c) => [c.text, c.disabled])).toEqual([
      ['设备类型：Kilnpod K2设备名称：客厅连接设备', false],
      ['设备类型：T7设备名称：书房连接设备', false],
      ['设备类型：T8 Pro设备名称：新款暂不支持', true],
      ['设备类型：Kilnpod K1设备名称：办公室设备离线', true],
    ])
  })

  it('hands a Kilnpod over with its list token, persisted before the page changes', async () => {
    cloud.cloudGet.mockResolvedValue({ list: [kilnpod] })
    const { cards } = await openPicker()
    await cards()[0].press()
    await flushPromises()
    expect(cloud.cloudPost).not.toHaveBeenCalled()
    expect(shown.visits()).toEqual(['/connect.html'])
    expect(JSON.parse(localStorage.getItem('device')!).device).toMatchObject({
      mac: 'MAC-K',
      token: 'k-token',
      lanUrl: '',
    })
  })

  it('asks for a device token for other models and hands over with it', async () => {
    cloud.cloudGet.mockResolvedValue({ list: [t7] })
    cloud.cloudPost.mockResolvedValue({ token: 'fresh' })
    const { cards } = await openPicker()
    await cards()[0].press()
    await flushPromises()
    expect(cloud.cloudPost).toHaveBeenCalledWith(
      '/member/device/v2/token',
      { mac: 'MAC-T' },
      { headers: { Authorization: 'm-token' } },
    )
    expect(JSON.parse(localStorage.getItem('device')!).device).toMatchObject({
      product: 'T7',
      token: 'fresh',
      isOnline: true,
    })
    expect(shown.visits()).toEqual(['/connect.html'])
  })

  it.each([
    ['a reply without token', () => cloud.cloudPost.mockResolvedValue({})],
    ['a failed token request', () => cloud.cloudPost.mockRejectedValue({ code: 5, message: 'no' })],
  ])('%s stays on the picker and stores nothing', async (_case, arrange) => {
    cloud.cloudGet.mockResolvedValue({ list: [t7] })
    arrange()
    const { cards } = await openPicker()
    await cards()[0].press()
    await flushPromises()
    expect(shown.visits()).toEqual([])
    expect(localStorage.getItem('device')).toBeNull()
  })

  it.each([
    [{ code: 61, message: 'expired' }, true],
    [{ code: -1, message: 'x' }, true],
    [{ code: 5, message: 'x' }, false],
    [new Error('Network Error'), false],
  ])('a list failure %j clears the member: %s', async (failure, cleared) => {
    cloud.cloudGet.mockRejectedValue(failure)
    const { wrapper, member } = await openPicker()
    expect(member.token).toBe(cleared ? undefined : 'm-token')
    expect(wrapper.find('[data-test="no-devices"]').text()).toBe('暂无设备')
  })

  it('requests the list again whenever the token becomes non-empty, appending', async () => {
    cloud.cloudGet.mockResolvedValue({ list: [t7] })
    const { member, cards } = await openPicker()
    member.clear()
    await flushPromises()
    member.set({ avatar: '', id: 1, mobile: '', nickname: '', token: 'second' })
    await flushPromises()
    expect(cloud.cloudGet).toHaveBeenCalledTimes(2)
    expect(cloud.cloudGet).toHaveBeenLastCalledWith('/member/device/self', { headers: { Authorization: 'second' } })
    expect(cards()).toHaveLength(2)
  })
})
