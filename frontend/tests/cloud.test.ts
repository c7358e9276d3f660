import { AxiosError } from 'axios'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createCloudClient } from '@/api/cloud'
import { deadOrigin, startLoopback, type Loopback } from './support/loopback'
import { openPageAt, watchPage } from './support/page'

let server: Loopback
let watch: ReturnType<typeof watchPage>
const client = () => createCloudClient({ baseURL: `${server.origin}/hdc/api`, timeout: 2000 })

beforeAll(async () => {
  server = await startLoopback()
})
afterAll(() => server.close())
beforeEach(() => {
  server.requests.length = 0
  localStorage.setItem('member', '{"member":{"token":"m"}}')
  openPageAt('/')
  watch = watchPage()
})
afterEach(() => {
  vi.restoreAllMocks()
  localStorage.clear()
})

describe('cloud client: replies with a success status', () => {
  it.each([
    ['payload', { code: 0, data: { token: 't', id: 7 } }, { token: 't', id: 7 }],
    ['code 0 without data', { code: 0 }, undefined],
    ['a list payload', { code: 0, data: [1, 2] }, [1, 2]],
  ])('%s resolves with data', async (_, body, payload) => {
    server.answer('/hdc/api/ok', { body })
    await expect(client().get('/ok')).resolves.toEqual(payload)
    expect(watch.errors()).toEqual([])
  })

  it.each([
    ['empty', ''],
    ['null', 'null'],
    ['false', 'false'],
    ['0', '0'],
  ])('an %s body resolves with the HTTP reply itself', async (_, body) => {
    server.answer('/hdc/api/empty', { body })
    const reply = await client().get<{ status: number; token?: string }>('/empty')
    expect(reply.status).toBe(200)
    expect(reply.token).toBeUndefined()
    expect(watch.errors()).toEqual([])
  })
})

describe('cloud client: failure envelopes', () => {
  it.each([
    ['message', { code: 1, message: 'bad code' }, 'bad code'],
    ['message before error', { code: 1, message: 'bad', error: 'detail' }, 'bad'],
    ['empty message, numeric error', { code: 1, message: '', error: 42 }, '42'],
    ['error alone', { code: 1, error: 'detail' }, 'detail'],
    ['object error as JSON', { code: 1, error: { field: 'mobile' } }, '{"field":"mobile"}'],
    ['neither text', { code: 1 }, ''],
    ['negative code', { code: -1, message: 'unknown device' }, 'unknown device'],
    ['missing code', { message: 'no code', data: { token: 't' } }, 'no code'],
  ])('%s: shown persistently and rejected with the envelope', async (_, body, text) => {
    server.answer('/hdc/api/fail', { body })
    await expect(client().post('/fail', {})).rejects.toEqual(body)
    expect(watch.errors()).toEqual([{ text, closable: true, duration: 0 }])
    expect(localStorage.getItem('member')).not.toBeNull()
  })

  it('noShowErr rejects the same way and shows nothing', async () => {
    const body = { code: 1, message: 'quiet' }
    server.answer('/hdc/api/fail', { body })
    await expect(client().get('/fail', { noShowErr: true })).rejects.toEqual(body)
    expect(watch.errors()).toEqual([])
  })
})

describe('cloud client: expired sign-in (code 61)', () => {
  const expired = { code: 61, message: 'token expired' }

  it.each([false, true])(
    'away from sign-in (noShowErr %s): clears storage, warns, then goes to sign-in',
    async (noShowErr) => {
      server.answer('/hdc/api/user/info', { body: expired })
      await expect(client().get('/user/info', { noShowErr })).rejects.toEqual(expired)

      expect(watch.errors().map((e) => e.text)).toEqual(noShowErr ? [] : ['token expired'])
      expect(localStorage.length).toBe(0)
      const [[text, options]] = watch.warnings()
      expect(text).toBe('登录已过期，请重新登录')
      expect(options).toMatchObject({ closable: true, duration: 3000 })
      // The page stays until the warning has gone, by time or by its close button.
      expect(watch.visits()).toEqual([])
      options?.onAfterLeave?.()
      expect(watch.visits()).toEqual(['/login.html'])
    },
  )

  it('each expired reply warns and navigates on its own', async () => {
    server.answer('/hdc/api/user/info', { body: expired })
    const c = client()
    await Promise.allSettled([c.get('/user/info'), c.get('/user/info')])
    expect(watch.warnings()).toHaveLength(2)
    for (const [, options] of watch.warnings()) options?.onAfterLeave?.()
    expect(watch.visits()).toEqual(['/login.html', '/login.html'])
  })

  it('on the sign-in page: shown as an error, storage kept, no navigation', async () => {
    openPageAt('/login.html')
    server.answer('/hdc/api/site/login/mobile', { body: expired })
    await expect(client().post('/site/login/mobile', { mobile: '1', code: '2' })).rejects.toEqual(expired)
    expect(watch.errors().map((e) => e.text)).toEqual(['token expired'])
    expect(watch.warnings()).toEqual([])
    expect(localStorage.getItem('member')).toBe('{"member":{"token":"m"}}')
    expect(watch.visits()).toEqual([])
  })
})

describe('cloud client: transport failures', () => {
  it('an HTTP error status is a transport failure even with an envelope body', async () => {
    server.answer('/hdc/api/user/info', { status: 500, body: { code: 61, message: 'not read' } })
    const failure = await client()
      .get('/user/info')
      .catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(AxiosError)
    expect(watch.errors()).toEqual([{ text: 'Request failed with status code 500', closable: true, duration: 0 }])
    expect(watch.warnings()).toEqual([])
    expect(localStorage.getItem('member')).not.toBeNull()
  })

  it('a reply slower than the time limit fails with the time-out', async () => {
    server.answer('/hdc/api/slow', { stall: true })
    const quick = createCloudClient({ baseURL: `${server.origin}/hdc/api`, timeout: 150 })
    await expect(quick.get('/slow')).rejects.toMatchObject({ code: 'ECONNABORTED' })
    expect(watch.errors().map((e) => e.text)).toEqual(['timeout of 150ms exceeded'])
  })

  it('no server: the network failure is shown unless noShowErr', async () => {
    const nowhere = createCloudClient({ baseURL: `${await deadOrigin()}/hdc/api`, timeout: 2000 })
    await expect(nowhere.get('/user/info')).rejects.toBeInstanceOf(AxiosError)
    await expect(nowhere.get('/user/info', { noShowErr: true })).rejects.toBeInstanceOf(AxiosError)
    expect(watch.errors().map((e) => e.text)).toEqual(['Network Error'])
  })
})

describe('cloud client: requests', () => {
  it('sends the member token unchanged and POST bodies as JSON, adding no token of its own', async () => {
    server.answer('/hdc/api/member/device/v2/token', { body: { code: 0, data: { token: 'd' } } })
    server.answer('/hdc/api/sms/send', { body: { code: 0 } })
    const c = client()
    await c.post('/member/device/v2/token', { mac: 'aa:bb' }, { headers: { Authorization: 'tok en' } })
    await c.post('/sms/send', { mobile: '85212345', event: 2 })

    const [withToken, withoutToken] = server.requests
    expect(withToken).toMatchObject({ method: 'POST', url: '/hdc/api/member/device/v2/token', body: '{"mac":"aa:bb"}' })
    expect(withToken?.headers.authorization).toBe('tok en')
    expect(withToken?.headers['content-type']).toMatch(/^application\/json/)
    expect(withoutToken?.headers.authorization).toBeUndefined()
    expect(withoutToken?.body).toBe('{"mobile":"85212345","event":2}')
  })

  it('the page clients use the build-time origin followed by /hdc/api', async () => {
    vi.stubEnv('VITE_CLOUD_ORIGIN', server.origin)
    vi.resetModules()
    try {
      const { cloudGet } = await import('@/api/cloud')
      server.answer('/hdc/api/user/info', { body: { code: 0, data: { id: 1 } } })
      await expect(cloudGet('/user/info', { headers: { Authorization: 'm' } })).resolves.toEqual({ id: 1 })
      expect(server.requests.map((r) => r.url)).toEqual(['/hdc/api/user/info'])
    } finally {
      vi.unstubAllEnvs()
      vi.resetModules()
    }
  })
})
