import { AxiosError } from 'axios'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createDeviceClient, isValidFileName, sleep } from '@/api/device'
import { startLoopback, type Loopback } from './support/loopback'
import { openPageAt, watchPage } from './support/page'

let server: Loopback
let watch: ReturnType<typeof watchPage>
const client = (timeout = 2000) => createDeviceClient({ timeout })

/** Stores a device record the way the `device` store writes it. */
function storeDevice(record: object) {
  localStorage.setItem('device', JSON.stringify({ device: record }))
}

beforeAll(async () => {
  server = await startLoopback()
})
afterAll(() => server.close())
beforeEach(() => {
  server.requests.length = 0
  openPageAt('/')
  storeDevice({ mac: 'aa', token: 'dev-token', frpUrl: `${server.origin}/relay` })
  watch = watchPage()
})
afterEach(() => {
  vi.restoreAllMocks()
  localStorage.clear()
})

describe('device client: replies with a success status', () => {
  it.each([
    ['code 0', { code: 0, data: { ip: '10.1.0.2' } }, { ip: '10.1.0.2' }],
    ['code 0 without data', { code: 0 }, undefined],
    ['a negative code', { code: -2, msg: 'odd' }, { code: -2, msg: 'odd' }],
    ['no code', { currentRemote: '1.2.3.4:4242' }, { currentRemote: '1.2.3.4:4242' }],
    ['a body that is not JSON', 'pong', 'pong'],
  ])('%s resolves with the payload', async (_, body, payload) => {
    server.answer('/relay/api/vnet/info', { body })
    await expect(client().get('/vnet/info')).resolves.toEqual(payload)
    expect(watch.errors()).toEqual([])
  })

  it.each(['', 'null', 'false', '0'])('body %j resolves with the HTTP reply itself', async (body) => {
    server.answer('/relay/api/sysinfo/', { body })
    const reply = await client().get<{ status: number }>('/sysinfo/')
    expect(reply.status).toBe(200)
  })
})

describe('device client: failure envelopes (positive code)', () => {
  it.each([
    ['msg and error', { code: 3, msg: 'no space', error: 'disk full' }, 'no space:disk full'],
    ['msg alone', { code: 3, msg: 'no space' }, 'no space'],
    ['message when msg is empty', { code: 3, msg: '', message: 'busy' }, 'busy'],
    ['message and numeric error', { code: 3, message: 'busy', error: 5 }, 'busy:5'],
    ['error alone', { code: 3, error: 'disk full' }, 'disk full'],
    ['empty error ignored', { code: 3, msg: 'no space', error: '' }, 'no space'],
    ['nothing', { code: 3 }, ''],
  ])('%s: rejected with the text, shown persistently', async (_, body, text) => {
    server.answer('/relay/api/samba/enable', { body })
    await expect(client().post('/samba/enable', { folderName: 'f' })).rejects.toBe(text)
    expect(watch.errors()).toEqual([{ text, closable: true, duration: 0 }])
  })

  it('noShowErr: same rejection, nothing shown', async () => {
    server.answer('/relay/api/samba/enable', { body: { code: 3, msg: 'no space', error: 'disk full' } })
    await expect(client().post('/samba/enable', {}, { noShowErr: true })).rejects.toBe('no space:disk full')
    expect(watch.errors()).toEqual([])
  })
})

describe('device client: addresses and the token header', () => {
  it('goes to the relay address + /api with the device token; params become the query', async () => {
    server.answer('/relay/api/filemanager/get', { body: { code: 0, data: [] } })
    await client().get('/filemanager/get', { params: { src: '/storage1/my', by: 'modified', asc: true } })
    const [request] = server.requests
    expect(request?.url).toBe('/relay/api/filemanager/get?src=%2Fstorage1%2Fmy&by=modified&asc=true')
    expect(request?.headers.token).toBe('dev-token')
  })

  it('a baseURL of its own replaces the relay address; the token still goes along, replacing the caller’s', async () => {
    server.answer('/api/vnet/cmd', { body: { code: 0, data: '{"currentRemote":"x"}' } })
    const payload = await client().post(
      '/api/vnet/cmd',
      { cmd: 'print-tunnel', arg: '10.1.0.9' },
      {
        baseURL: server.origin,
        headers: { token: 'forged' },
      },
    )
    expect(payload).toBe('{"currentRemote":"x"}')
    const [request] = server.requests
    expect(request).toMatchObject({ url: '/api/vnet/cmd', body: '{"cmd":"print-tunnel","arg":"10.1.0.9"}' })
    expect(request?.headers.token).toBe('dev-token')
    expect(request?.headers['content-type']).toMatch(/^application\/json/)
  })

  it.each([
    ['a record without token', JSON.stringify({ device: { frpUrl: 'R' } }), ''],
    ['a record with a null token', JSON.stringify({ device: { frpUrl: 'R', token: null } }), ''],
    ['a bare record (no "device" member)', JSON.stringify({ frpUrl: 'R', token: 'bare' }), 'bare'],
    ['"device" member null: the whole value', JSON.stringify({ device: null, frpUrl: 'R', token: 'whole' }), 'whole'],
  ])('%s (stored as %s) sends token %j', async (_, stored, token) => {
    localStorage.setItem('device', stored.replace('"R"', JSON.stringify(`${server.origin}/relay`)))
    server.answer('/relay/api/vnet/info', { body: { code: 0 } })
    await client().get('/vnet/info')
    expect(server.requests[0]?.headers.token).toBe(token)
  })

  it.each([
    ['no stored record', null],
    ['an empty text', ''],
  ])('%s: an empty token header is still sent', async (_, stored) => {
    if (stored === null) localStorage.removeItem('device')
    else localStorage.setItem('device', stored)
    server.answer('/ping', { body: 'pong' })
    await client().get('/ping', { baseURL: server.origin })
    expect(server.requests[0]?.headers.token).toBe('')
  })

  it('reads the stored record once per page load', async () => {
    server.answer('/relay/api/vnet/info', { body: { code: 0 } })
    const c = client()
    await c.get('/vnet/info')
    storeDevice({ token: 'changed', frpUrl: 'http://127.0.0.1:9/elsewhere' })
    await c.get('/vnet/info')
    expect(server.requests.map((r) => [r.url, r.headers.token])).toEqual([
      ['/relay/api/vnet/info', 'dev-token'],
      ['/relay/api/vnet/info', 'dev-token'],
    ])
  })

  it('a stored record that is not JSON fails every request before sending, loudly, and is not cached', async () => {
    localStorage.setItem('device', '{"device":')
    server.answer('/relay/api/vnet/info', { body: { code: 0, data: 1 } })
    const c = client()
    await expect(c.get('/vnet/info', { noShowErr: true })).rejects.toBeInstanceOf(SyntaxError)
    await expect(c.get('/vnet/info')).rejects.toBeInstanceOf(SyntaxError)
    expect(server.requests).toEqual([])
    expect(watch.errors()).toHaveLength(2)
    expect(watch.errors()[0]).toMatchObject({ closable: true, duration: 0 })
    expect(watch.errors()[0]?.text).not.toBe('')

    storeDevice({ token: 'fixed', frpUrl: `${server.origin}/relay` })
    await expect(c.get('/vnet/info')).resolves.toBe(1)
    expect(server.requests[0]?.headers.token).toBe('fixed')
  })
})

describe('device client: transport failures', () => {
  it.each([false, true])('HTTP 401 (noShowErr %s) goes to sign-in silently and keeps storage', async (noShowErr) => {
    server.answer('/relay/api/vnet/info', { status: 401, body: { code: 0 } })
    const failure = await client()
      .get('/vnet/info', { noShowErr })
      .catch((e: unknown) => e)
    expect((failure as AxiosError).response?.status).toBe(401)
    expect(watch.visits()).toEqual(['/login.html'])
    expect(watch.errors()).toEqual([])
    expect(localStorage.getItem('device')).not.toBeNull()
  })

  it('another error status is shown, even with an envelope body, and does not navigate', async () => {
    server.answer('/relay/api/vnet/info', { status: 502, body: { code: 0, data: 'not read' } })
    await expect(client().get('/vnet/info')).rejects.toBeInstanceOf(AxiosError)
    expect(watch.errors().map((e) => e.text)).toEqual(['Request failed with status code 502'])
    expect(watch.visits()).toEqual([])
  })

  it.each([
    ['the request’s own limit', 2000, { timeout: 150 }, 'timeout of 150ms exceeded'],
    ['the client’s default limit', 150, {}, 'timeout of 150ms exceeded'],
  ])('a reply slower than %s fails with the time-out', async (_, defaultLimit, options, text) => {
    server.answer('/ping', { stall: true })
    await expect(client(defaultLimit).get('/ping', { baseURL: server.origin, ...options })).rejects.toMatchObject({
      code: 'ECONNABORTED',
    })
    expect(watch.errors().map((e) => e.text)).toEqual([text])
  })

  it('a quiet probe that times out shows nothing', async () => {
    server.answer('/ping', { stall: true })
    await expect(
      client().get('/ping', { baseURL: server.origin, timeout: 100, noShowErr: true }),
    ).rejects.toBeInstanceOf(AxiosError)
    expect(watch.errors()).toEqual([])
  })
})

describe('sleep and isValidFileName', () => {
  it('sleep resolves after the given seconds', async () => {
    vi.useFakeTimers()
    try {
      let done = false
      void sleep(1.5).then(() => (done = true))
      await vi.advanceTimersByTimeAsync(1499)
      expect(done).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      expect(done).toBe(true)
    } finally {
      vi.useRealTimers()
    }
  })

  it.each([
    ['Photos 2024', true],
    ['', true],
    ['移动硬盘 1', true],
    ['a.b-c_d', true],
    ...['<', '>', ':', '/', '\\', '|', '?', '*', '"'].map((c) => [`a${c}b`, false] as [string, boolean]),
  ])('isValidFileName(%j) is %s', (name, valid) => {
    expect(isValidFileName(name)).toBe(valid)
  })
})
