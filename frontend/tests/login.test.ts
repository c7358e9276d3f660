// Sign-in form: the country table, the number sent to the cloud, the password digest, the member
// record, the form rules and the SMS resend countdown.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { createStores, useMemberStore } from '@/stores'
import { countries, countryOptions, defaultCountryValue } from '@/views/login/countries'
import { passwordDigest } from '@/views/login/password'
import { fullMobile, memberRecordFrom, mobilePattern } from '@/views/login/signIn'
import SignInForm from '@/views/login/SignInForm.vue'
import { useSmsCountdown } from '@/composables/useSmsCountdown'
import { watchPage } from './support/page'

const cloud = vi.hoisted(() => ({ cloudPost: vi.fn(), cloudGet: vi.fn() }))
vi.mock('@/api/cloud', () => cloud)

describe('country table', () => {
  it('has 228 entries with unique codes, China, Hong Kong, Macau, Taiwan first, then by code', () => {
    expect(countries).toHaveLength(228)
    const codes = countries.map((c) => c.code)
    expect(new Set(codes).size).toBe(228)
    expect(codes.slice(0, 4)).toEqual(['CN', 'HK', 'MO', 'TW'])
    const rest = codes.slice(4)
    expect(rest).toEqual([...rest].sort())
    expect(codes.at(-1)).toBe('ZW')
    for (const c of countries) {
      expect(c.code).toMatch(/^[A-Z]{2}$/)
      expect(c.dialCode).toMatch(/^\d+$/)
    }
  })

  it.each([
    ['CN', '中国 +86', 'CN,86'],
    ['HK', '中国香港 +852', 'HK,852'],
    ['AG', '安提瓜和巴布达 +1268', 'AG,1268'],
    ['GG', '根西岛 +826', 'GG,826'],
    ['JE', '泽西岛 +832', 'JE,832'],
    ['IM', '马恩岛 +833', 'IM,833'],
    ['NF', '诺福克岛 +574', 'NF,574'],
    ['US', '美国 +1', 'US,1'],
    ['XK', '科索沃共和国 +383', 'XK,383'],
  ])('%s reads %s with the value %s', (code, label, value) => {
    const option = countryOptions[countries.findIndex((c) => c.code === code)]
    expect(option).toEqual({ label, value })
  })

  it('shares the dialing codes 1, 212, 269 and 599 between exactly the named entries', () => {
    const sharing = (dial: string) => countries.filter((c) => c.dialCode === dial).map((c) => c.code)
    expect(sharing('1')).toEqual(['CA', 'US'])
    expect(sharing('212')).toEqual(['EH', 'MA'])
    expect(sharing('269')).toEqual(['KM', 'YT'])
    expect(sharing('599')).toEqual(['AN', 'BQ', 'CW'])
    expect(new Set(countryOptions.map((o) => o.value)).size).toBe(228)
    expect(defaultCountryValue).toBe(countryOptions[0].value)
  })
})

describe('full mobile number', () => {
  it.each([
    ['CN,86', '13800138000', '13800138000'],
    ['HK,852', '91234567', '85291234567'],
    ['US,1', '2025550100', '12025550100'],
    ['AG,1268', '4641234', '12684641234'],
    ['CN,86', '', ''],
  ])('%s with %j sends %j', (country, mobile, expected) => {
    expect(fullMobile(country, mobile)).toBe(expected)
  })

  it.each([
    ['13800138000', true],
    ['0', true],
    ['138 0013 8000', false],
    ['+8613800138000', false],
    ['138-0013-8000', false],
    ['１３８', false], // full-width digits are not digits here
    ['', false],
  ])('the mobile rule takes %j: %s', (mobile, ok) => {
    expect(mobilePattern.test(mobile)).toBe(ok)
  })
})

describe('password digest', () => {
  // Reference values from an independent SHA-256 of password + "3A90D2E47C1B08F5".
  it.each([
    ['Demo2024', '1ccebe65b687aa45b8cf211f913f23b1aa5427af6ab3c7842d63b857ad6167c8'],
    ['', '76fcf209efe8c450e5d02dc9b56b135fcb9bb7eceac3b7ab0804de65ae25a3f6'],
    ['密码 p@ss', '86828693e5a075ff68652b55d8202d3756b68ecb87850452fc908ec0aeb8e1db'],
  ])('of %j is the salted UTF-8 SHA-256 in lower-case hex', (password, digest) => {
    expect(passwordDigest(password)).toBe(digest)
  })
})

describe('member record', () => {
  it('takes the five fields in order and nothing else', () => {
    const record = memberRecordFrom({ nickname: 'Lin', token: 'T', extra: 1, id: 7, mobile: '138', avatar: '' })
    expect(JSON.stringify(record)).toBe('{"avatar":"","id":7,"mobile":"138","nickname":"Lin","token":"T"}')
  })

  it.each([[{}], [{ token: '' }], [{ token: null }], [null], [undefined], ['text']])(
    '%j signs nobody in',
    (payload) => {
      expect(memberRecordFrom(payload)).toBeUndefined()
    },
  )
})

describe('SMS countdown', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  function countdown() {
    const scope = effectScope()
    const c = scope.run(() => useSmsCountdown())!
    return { ...c, stop: () => scope.stop() }
  }

  it('shows 59s a second after the press, 0s at 60 s, and the button again at 61 s', async () => {
    const c = countdown()
    void c.start()
    await vi.advanceTimersByTimeAsync(999)
    expect(c.remainingText.value).toBeUndefined()
    await vi.advanceTimersByTimeAsync(1)
    expect(c.remainingText.value).toBe('59s')
    await vi.advanceTimersByTimeAsync(59_000)
    expect(c.remainingText.value).toBe('0s')
    await vi.advanceTimersByTimeAsync(1000)
    expect(c.remainingText.value).toBeUndefined()
    expect(c.counter.value).toBe(0)
    // Stopped: no more ticks.
    await vi.advanceTimersByTimeAsync(5000)
    expect(c.counter.value).toBe(0)
    c.stop()
  })

  it('a second press within the first second restarts the ticker', async () => {
    const c = countdown()
    void c.start()
    await vi.advanceTimersByTimeAsync(600)
    void c.start()
    await vi.advanceTimersByTimeAsync(600)
    expect(c.remainingText.value).toBeUndefined()
    await vi.advanceTimersByTimeAsync(400)
    expect(c.remainingText.value).toBe('59s')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(c.remainingText.value).toBeUndefined()
    c.stop()
  })
})

describe('sign-in form', () => {
  let shown: ReturnType<typeof watchPage>
  beforeEach(() => {
    localStorage.clear()
    cloud.cloudPost.mockReset()
    shown = watchPage()
  })
  afterEach(() => {
    vi.restoreAllMocks()
    vi.useRealTimers()
    document.body.innerHTML = ''
  })

  function mountForm() {
    const stores = createStores()
    const wrapper = mount(SignInForm, { global: { plugins: [stores] }, attachTo: document.body })
    return { wrapper, member: useMemberStore(stores) }
  }
  const input = (wrapper: ReturnType<typeof mountForm>['wrapper'], placeholder: string) =>
    wrapper.find(`input[placeholder="${placeholder}"]`)
  const feedback = (wrapper: ReturnType<typeof mountForm>['wrapper']) =>
    wrapper.findAll('.n-form-item-feedback__line').map((line) => line.text())

  it.each([
    ['', '请输入手机号码'],
    ['138 0013', '请输入正确手机号'],
    ['+86138', '请输入正确手机号'],
    ['138-0013', '请输入正确手机号'],
  ])('a mobile of %j stops the code request with %j', async (mobile, text) => {
    const { wrapper } = mountForm()
    await input(wrapper, '请输入手机号码').setValue(mobile)
    await wrapper.find('[data-test="request-code"]').trigger('click')
    await flushPromises()
    expect(feedback(wrapper)).toEqual([text])
    expect(cloud.cloudPost).not.toHaveBeenCalled()
  })

  it('requests a code with the full number and event 2, validating the mobile only', async () => {
    vi.useFakeTimers()
    cloud.cloudPost.mockResolvedValue(undefined)
    const success = vi
      .spyOn((await import('@/ui/services')).message, 'success')
      .mockImplementation(() => undefined as never)
    const { wrapper } = mountForm()
    await input(wrapper, '请输入手机号码').setValue('91234567')
    // Hong Kong from the selector's value: the request carries 852 in front.
    ;(wrapper.findComponent({ name: 'Select' }).vm as unknown as { $emit: (e: string, v: string) => void }).$emit(
      'update:value',
      'HK,852',
    )
    await wrapper.find('[data-test="request-code"]').trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    expect(cloud.cloudPost).toHaveBeenCalledWith('/sms/send', { mobile: '85291234567', event: 2 })
    expect(success).toHaveBeenCalledWith('已发送')
    expect(feedback(wrapper)).toEqual([]) // the empty code field was not checked
    await vi.advanceTimersByTimeAsync(1000)
    expect(wrapper.find('[data-test="countdown"]').text()).toBe('59s')
    expect(wrapper.find('[data-test="request-code"]').exists()).toBe(false)
  })

  it('a failed code request leaves the countdown running', async () => {
    vi.useFakeTimers()
    cloud.cloudPost.mockRejectedValue({ code: 1, message: 'busy' })
    const { wrapper } = mountForm()
    await input(wrapper, '请输入手机号码').setValue('13800138000')
    await wrapper.find('[data-test="request-code"]').trigger('click')
    await vi.advanceTimersByTimeAsync(2000)
    expect(wrapper.find('[data-test="countdown"]').text()).toBe('58s')
  })

  it('signs in with mobile and code, and stores the member record', async () => {
    cloud.cloudPost.mockResolvedValue({ token: 'm-1', avatar: 'a', id: 1, mobile: '13800138000', nickname: 'n' })
    const { wrapper, member } = mountForm()
    await input(wrapper, '请输入手机号码').setValue('13800138000')
    await input(wrapper, '请输入验证码').setValue('123456')
    await wrapper.find('[data-test="sign-in"]').trigger('click')
    await flushPromises()
    expect(cloud.cloudPost).toHaveBeenCalledWith('/site/login/mobile', { mobile: '13800138000', code: '123456' })
    expect(member.member).toEqual({ avatar: 'a', id: 1, mobile: '13800138000', nickname: 'n', token: 'm-1' })
  })

  it('signs in with account and password digest after switching modes; switching back keeps the values', async () => {
    cloud.cloudPost.mockResolvedValue({ token: 'm-2' })
    const { wrapper, member } = mountForm()
    await input(wrapper, '请输入手机号码').setValue('13800138000')
    await input(wrapper, '请输入验证码').setValue('42')
    await wrapper.find('[data-test="switch-mode"]').trigger('click')
    expect(wrapper.find('[data-test="switch-mode"]').text()).toBe('手机验证码登录')

    await wrapper.find('[data-test="sign-in"]').trigger('click')
    await flushPromises()
    expect(feedback(wrapper)).toEqual(['请输入手机号码或邮箱', '请输入密码'])
    expect(cloud.cloudPost).not.toHaveBeenCalled()

    await input(wrapper, '请输入手机号码或邮箱').setValue('demo@orvantis.test')
    await input(wrapper, '请输入密码').setValue('Demo2024')
    await wrapper.find('[data-test="sign-in"]').trigger('click')
    await flushPromises()
    expect(cloud.cloudPost).toHaveBeenCalledWith('/site/login/account', {
      username: 'demo@orvantis.test',
      password: '1ccebe65b687aa45b8cf211f913f23b1aa5427af6ab3c7842d63b857ad6167c8',
    })
    expect(member.token).toBe('m-2')

    await wrapper.find('[data-test="switch-mode"]').trigger('click')
    expect((input(wrapper, '请输入手机号码').element as HTMLInputElement).value).toBe('13800138000')
    expect((input(wrapper, '请输入验证码').element as HTMLInputElement).value).toBe('42')
  })

  it.each([
    ['a reply without token', () => cloud.cloudPost.mockResolvedValue({ nickname: 'n' })],
    ['a failed request', () => cloud.cloudPost.mockRejectedValue({ code: 1003, message: '验证码错误' })],
  ])('%s stores nothing and keeps the form', async (_case, arrange) => {
    arrange()
    const { wrapper, member } = mountForm()
    await input(wrapper, '请输入手机号码').setValue('13800138000')
    await input(wrapper, '请输入验证码').setValue('000000')
    await wrapper.find('[data-test="sign-in"]').trigger('click')
    await flushPromises()
    expect(member.member).toBeUndefined()
    expect(localStorage.getItem('member')).toBeNull()
    expect((input(wrapper, '请输入验证码').element as HTMLInputElement).value).toBe('000000')
    expect(shown.errors()).toEqual([]) // the client, mocked here, is the one that reports
  })
})
