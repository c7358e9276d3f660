// The bridge as the pages see it: window.go.* in the index page served by the real browser host,
// answered by the real host core.
import { readFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { test, expect } from '../fixtures/host'

type Bound = Record<string, Record<string, Record<string, (...args: unknown[]) => Promise<unknown>>>>

/** Every bound method, as the host's registry lists them (checked against it by the host's tests). */
const hostMethods = Object.keys(
  JSON.parse(readFileSync(new URL('../../frontend/src/host-methods.json', import.meta.url), 'utf8')) as object,
)

/** Settles a promise into a plain record, so that rejections can be inspected from the test. */
const settleScript = `window.__settle = (p) => p.then(
  (value) => ({ ok: true, value, type: typeof value }),
  (error) => ({ ok: false, error, type: typeof error }));`

test.beforeEach(async ({ page, host }) => {
  // The index page's own scripts would move on to another page (nothing is signed in here): records
  // are stored for its inline guard, and its modules are kept from loading, so the page stays with
  // just the bridge the host inserted.
  await page.addInitScript(() => {
    localStorage.setItem('member', '{}')
    localStorage.setItem('device', '{}')
  })
  await page.route('**/*', (route) => (route.request().resourceType() === 'script' ? route.abort() : route.continue()))
  await page.goto(`${host.origin}/`)
  await page.evaluate(settleScript)
})

test('the index page has every bound method under window.go before its own scripts run', async ({ page, host }) => {
  const names = await page.evaluate(() => {
    const go = (window as unknown as { go: Bound }).go
    return Object.entries(go).flatMap(([pkg, objects]) =>
      Object.entries(objects).flatMap(([object, fns]) =>
        Object.entries(fns).map(([fn, value]) => `${pkg}.${object}.${fn}:${typeof value}`),
      ),
    )
  })
  expect(names.sort()).toEqual(hostMethods.sort().map((n) => `${n}:function`))
  // The page's own first script already saw the bridge.
  const response = await page.request.get(`${host.loopback}/`, {
    headers: { Cookie: `${host.session.name}=${host.session.value}` },
  })
  const html = await response.text()
  expect(html.indexOf('window.go')).toBeLessThan(html.indexOf('<script', html.indexOf('</script>')))
})

test('every bound method answers with the shape the pages rely on', async ({ page }) => {
  const results = await page.evaluate(async () => {
    const w = window as unknown as { go: Bound; __settle: (p: Promise<unknown>) => Promise<unknown> }
    const { App } = w.go.main
    const { Nebula } = w.go.service
    const settle = w.__settle
    const withTimeout = (p: Promise<unknown>, ms: number) =>
      Promise.race([p, new Promise((resolve) => setTimeout(() => resolve('still pending'), ms))])
    return {
      status: await settle(Nebula.Status()),
      statusPromise: Nebula.Status() instanceof Promise,
      interfaces: await settle(App.GetInterfaces()),
      openFileOneTooMany: await settle(App.OpenFile('\\\\10.1.0.1', 'extra')),
      downloadOneArg: await settle(Nebula.DownloadConfig('kilnpod')),
      cert: await settle(Nebula.GetCert()),
      expired: await settle(Nebula.IsExpired()),
      ping: await settle(Nebula.Ping('127.0.0.1')),
      setTokenNumber: await settle(Nebula.SetToken(123)),
      setTokenUndefined: await settle(Nebula.SetToken(undefined)),
      setToken: await settle(Nebula.SetToken('member-token')),
      goRun: await settle(Nebula.GoRun()),
      run: await settle(withTimeout(Nebula.Run(), 15_000) as Promise<unknown>),
      stop: await settle(Nebula.Stop()),
      statusAfter: await settle(Nebula.Status()),
    }
  })

  expect(results.status).toEqual({ ok: true, value: 0, type: 'number' })
  expect(results.statusPromise).toBe(true)

  expect(results.interfaces).toMatchObject({ ok: true, type: 'object' })
  const interfaces = (results.interfaces as { value: unknown }).value as Record<string, unknown>[]
  expect(Array.isArray(interfaces)).toBe(true)
  for (const info of interfaces) {
    expect(Object.keys(info)).toEqual(['name', 'ip', 'mac'])
    expect(info.ip).toMatch(/^\d+\.\d+\.\d+\.\d+$/)
    expect(info.mac).toMatch(/^([0-9a-f]{2}(:[0-9a-f]{2})*)?$/)
  }

  expect(results.openFileOneTooMany).toEqual({
    ok: false,
    type: 'string',
    error: "error parsing arguments: received 2 arguments to method 'main.App.OpenFile', expected 1",
  })
  expect(results.downloadOneArg).toEqual({
    ok: false,
    type: 'string',
    error: "error parsing arguments: received 1 arguments to method 'service.Nebula.DownloadConfig', expected 2",
  })
  // A fresh home holds no configuration yet: the certificate cannot be read, and the rejection is a
  // plain string.
  expect(results.cert).toMatchObject({ ok: false, type: 'string' })
  expect(results.expired).toMatchObject({ ok: true, type: 'boolean' })
  expect(results.ping).toMatchObject({ ok: true, type: 'boolean' })
  expect(results.setTokenNumber).toMatchObject({ ok: false, type: 'string' })
  expect((results.setTokenNumber as { error: string }).error).toMatch(/^error parsing arguments: ./)
  expect(results.setTokenUndefined).toEqual({ ok: true, value: null, type: 'object' })
  expect(results.setToken).toEqual({ ok: true, value: null, type: 'object' })
  expect(results.goRun).toEqual({ ok: true, value: null, type: 'object' })
  expect(results.run).toEqual({ ok: true, value: null, type: 'object' })
  expect(results.stop).toEqual({ ok: true, value: null, type: 'object' })
  expect(results.statusAfter).toEqual({ ok: true, value: 0, type: 'number' })
})

test('a slow call does not hold up a fast one, and concurrent calls each get their own answer', async ({ page }) => {
  const result = await page.evaluate(async () => {
    const { Nebula } = (window as unknown as { go: Bound }).go.service
    const order: string[] = []
    const slow = Nebula.GoRun().then(() => order.push('GoRun'))
    const fast = Nebula.Status().then(() => order.push('Status'))
    const many = await Promise.all(
      Array.from({ length: 200 }, (_, i) => Nebula.SetToken(`t${i}`).then(() => Nebula.Status())),
    )
    await Promise.all([slow, fast])
    return { order, many }
  })
  expect(result.order).toEqual(['Status', 'GoRun'])
  expect(result.many).toHaveLength(200)
  expect(new Set(result.many)).toEqual(new Set([0]))
})

test('calls without the token are refused', async ({ page, host }) => {
  const statuses = await page.evaluate(async () => {
    const post = (headers: Record<string, string>) =>
      fetch('/bridge/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...headers },
        body: JSON.stringify({ name: 'service.Nebula.Status', args: [] }),
      }).then((r) => r.status)
    return { none: await post({}), wrong: await post({ 'X-Bridge-Token': 'not-the-token' }) }
  })
  expect(statuses).toEqual({ none: 403, wrong: 403 })

  // From outside the browser: the token alone is not enough, the session cookie is needed too.
  const session = `${host.session.name}=${host.session.value}`
  const call = { id: 7, name: 'service.Nebula.Status', args: [] }
  const tokenOnly = await page.request.post(`${host.loopback}/bridge/call`, {
    headers: { 'X-Bridge-Token': host.token },
    data: call,
  })
  expect(tokenOnly.status()).toBe(403)
  const direct = await page.request.post(`${host.loopback}/bridge/call`, {
    headers: { 'X-Bridge-Token': host.token, Cookie: session },
    data: call,
  })
  expect(await direct.json()).toEqual({ id: 7, result: 0 })
})

test('the pages open only with the session the printed address gave, which page script cannot read', async ({
  page,
  browser,
  host,
}) => {
  // The session cookie as the host set it when the printed address was opened.
  expect(host.session).toMatchObject({ httpOnly: true, sameSite: 'Strict', path: '/' })
  expect(await page.evaluate(() => document.cookie)).not.toContain(host.session.name)

  // A browser without it, even with the printed address once more: the secret worked once.
  const stranger = await browser.newContext()
  try {
    const other = await stranger.newPage()
    for (const address of [`${host.origin}/`, host.address]) {
      const response = await other.goto(address)
      expect(response?.status()).toBe(403)
      await expect(other.getByText('Open the address printed in the terminal.')).toBeVisible()
      expect(await other.evaluate(() => 'go' in window)).toBe(false)
      expect(await other.content()).not.toContain(host.token)
    }
  } finally {
    await stranger.close()
  }
})

test('a page of another origin cannot call the host, even knowing the token', async ({ page, host }) => {
  // A foreign site on another loopback port.
  const foreign: Server = createServer((_, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' })
    response.end('<!doctype html><title>elsewhere</title>')
  })
  await new Promise<void>((r) => foreign.listen(0, '127.0.0.1', r))
  try {
    const foreignOrigin = `http://127.0.0.1:${(foreign.address() as AddressInfo).port}`
    await page.goto(`${foreignOrigin}/`)
    const outcome = await page.evaluate(
      async ({ origin, token }) => {
        const attempt = (init: RequestInit) =>
          fetch(`${origin}/bridge/call`, init).then(
            (r) => `status ${r.status}`,
            (e) => `failed: ${String(e)}`,
          )
        const body = JSON.stringify({ name: 'service.Nebula.SetToken', args: ['stolen'] })
        return {
          withToken: await attempt({ method: 'POST', headers: { 'X-Bridge-Token': token }, body }),
          simple: await attempt({ method: 'POST', mode: 'no-cors', body }),
          index: await attempt({ method: 'GET' }),
        }
      },
      { origin: host.origin, token: host.token },
    )
    expect(outcome.withToken).toMatch(/^failed/) // the preflight is refused
    expect(outcome.simple).toBe('status 0') // opaque: the host refused it without running anything
    expect(outcome.index).toMatch(/^failed/) // no CORS grant: the token stays unreadable

    // What the host itself answers to such requests.
    const refused = await page.request.post(`${host.loopback}/bridge/call`, {
      headers: {
        'X-Bridge-Token': host.token,
        Cookie: `${host.session.name}=${host.session.value}`,
        Origin: foreignOrigin,
      },
      data: { id: 1, name: 'service.Nebula.Status', args: [] },
    })
    expect(refused.status()).toBe(403)
  } finally {
    await new Promise((r) => foreign.close(r))
  }
})
