// The one reader of a rejection's text, over every shape a call can reject with; and, against real
// replies on loopback, that it reads the same text as the client has shown for the failure.
import { AxiosError } from 'axios'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createCloudClient } from '@/api/cloud'
import { createDeviceClient } from '@/api/device'
import { rejectionText } from '@/api/failure'
import { startLoopback, type Loopback, type Reply } from './support/loopback'
import { openPageAt, watchPage } from './support/page'

describe('rejectionText', () => {
  it.each([
    [
      'a text (device service, host)',
      'download failed: Unexpected status code 401',
      'download failed: Unexpected status code 401',
    ],
    ['an empty text', '', ''],
    ['an envelope with message', { code: 1, message: 'bad code' }, 'bad code'],
    ['message before error', { code: 1, message: 'bad', error: 'detail' }, 'bad'],
    ['an empty message and a numeric error', { code: 1, message: '', error: 42 }, '42'],
    ['an object error', { code: 1, error: { field: 'mobile' } }, '{"field":"mobile"}'],
    ['an envelope with neither', { code: 1 }, ''],
    // Only the cloud rejects with an envelope, and its text is never `msg`.
    ['an envelope with msg alone', { code: 1, msg: 'device text' }, ''],
    ['an empty message alone', { message: '' }, ''],
    ['an Error', new Error('boom'), 'boom'],
    ['a transport failure', new AxiosError('timeout of 150ms exceeded', 'ECONNABORTED'), 'timeout of 150ms exceeded'],
    ['a transport failure without description', new AxiosError(''), 'response error'],
    ['an Error without description', new Error(''), 'response error'],
    ['null', null, 'response error'],
    ['undefined', undefined, 'response error'],
    ['a number', 42, '42'],
  ])('%s reads %j', (_, reason, text) => {
    expect(rejectionText(reason)).toBe(text)
  })
})

describe('rejectionText on the clients’ own rejections', () => {
  let server: Loopback

  beforeAll(async () => {
    server = await startLoopback()
  })
  afterAll(() => server.close())
  beforeEach(() => {
    openPageAt('/')
    localStorage.setItem('device', JSON.stringify({ device: { token: 't', frpUrl: `${server.origin}/relay` } }))
  })
  afterEach(() => {
    vi.restoreAllMocks()
    localStorage.clear()
  })

  /** What the client showed and what the reader makes of its rejection. */
  async function shownAndRead(call: () => Promise<unknown>) {
    const watch = watchPage()
    const reason = await call().then(
      () => expect.unreachable('the call succeeded'),
      (failure: unknown) => failure,
    )
    return { shown: watch.errors().map((e) => e.text), read: rejectionText(reason) }
  }

  const cloud = () => createCloudClient({ baseURL: `${server.origin}/hdc/api`, timeout: 150 })
  const device = () => createDeviceClient({ timeout: 150 })

  it.each<[string, Reply, string]>([
    ['cloud envelope', { body: { code: 1, message: 'bad code' } }, 'bad code'],
    ['cloud envelope, numeric error', { body: { code: 1, message: '', error: 7 } }, '7'],
    ['cloud envelope with neither', { body: { code: 1 } }, ''],
    [
      'cloud HTTP failure',
      { status: 500, body: { code: 1, message: 'unread' } },
      'Request failed with status code 500',
    ],
    ['cloud time-out', { stall: true }, 'timeout of 150ms exceeded'],
  ])('%s: %j', async (_, reply, text) => {
    server.answer('/hdc/api/fail', reply)
    expect(await shownAndRead(() => cloud().get('/fail'))).toEqual({ shown: [text], read: text })
  })

  it.each<[string, Reply, string]>([
    ['device failure text', { body: { code: 3, msg: '', message: 'busy', error: 'disk' } }, 'busy:disk'],
    ['device failure without text', { body: { code: 3 } }, ''],
    ['device HTTP failure', { status: 500, body: 'oops' }, 'Request failed with status code 500'],
    ['device time-out', { stall: true }, 'timeout of 150ms exceeded'],
  ])('%s: %j', async (_, reply, text) => {
    server.answer('/relay/api/fail', reply)
    expect(await shownAndRead(() => device().get('/fail'))).toEqual({ shown: [text], read: text })
  })
})
