import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import { applyLogoutQuery, passIndexGuard, type PageWindow } from '@/navigation'

/**
 * A page window over the test's real local storage that records navigation instead of leaving the
 * test page. Reloading keeps the address that replaceState left, as a browser does.
 */
function fakePage(url: string) {
  const address = new URL(url, 'http://app.localhost')
  const visits: string[] = []
  let reloads = 0
  const win: PageWindow = {
    location: {
      get search() {
        return address.search
      },
      get href() {
        return address.href
      },
      set href(path: string) {
        visits.push(path)
      },
      reload: () => {
        reloads++
      },
    },
    history: {
      replaceState: (_data, _unused, next) => {
        const target = new URL(next ?? address.href, address)
        address.pathname = target.pathname
        address.search = target.search
      },
    },
    localStorage,
  }
  return { win, visits, address, reloads: () => reloads }
}

afterEach(() => localStorage.clear())

// index.html decides the same before any module loads, in an inline script at the top of its head.
const inlineGuard = /<head>\s*<meta[^>]*>\s*<script>([\s\S]*?)<\/script>/.exec(
  readFileSync(resolve(__dirname, '../index.html'), 'utf8'),
)?.[1]

/** Runs the index page's inline guard against `storage`; where it sent the page. */
function runInlineGuard(storage: Pick<Storage, 'getItem'>): string[] {
  const visits: string[] = []
  const location = {
    set href(path: string) {
      visits.push(path)
    },
  }
  new Function('localStorage', 'location', inlineGuard ?? 'throw new Error("index.html has no inline guard")')(
    storage,
    location,
  )
  return visits
}

describe('index guard', () => {
  it.each([
    ['nothing stored', null, null, false],
    ['member only', '{"member":{"token":"t"}}', null, false],
    ['device only', null, '{"device":{}}', false],
    ['member empty text', '', '{"device":{}}', false],
    ['device empty text', '{}', '', false],
    ['both present', '{"member":{"token":"t"}}', '{"device":{"mac":"m"}}', true],
    ['both empty objects (presence only)', '{}', '{}', true],
  ])('%s: passes %s, in the page code and inline in index.html', (_, memberText, deviceText, passes) => {
    if (memberText !== null) localStorage.setItem('member', memberText)
    if (deviceText !== null) localStorage.setItem('device', deviceText)
    const page = fakePage('/')
    expect(passIndexGuard(page.win)).toBe(passes)
    expect(page.visits).toEqual(passes ? [] : ['/login.html'])
    expect(runInlineGuard(localStorage)).toEqual(page.visits)
  })

  it('storage that cannot be read counts as nothing stored, in both', () => {
    const unreadable = {
      getItem(): string | null {
        throw new Error('storage disabled')
      },
      clear() {},
    }
    const page = fakePage('/')
    expect(passIndexGuard({ ...page.win, localStorage: unreadable })).toBe(false)
    expect(page.visits).toEqual(['/login.html'])
    expect(runInlineGuard(unreadable)).toEqual(['/login.html'])
  })
})

describe('logout query rule', () => {
  it('action=logout empties storage, drops the query without a new entry and reloads exactly once', () => {
    localStorage.setItem('member', '{"member":{"token":"t"}}')
    localStorage.setItem('preference', '{}')
    const page = fakePage('/login.html?action=logout')

    expect(applyLogoutQuery(page.win)).toBe(true)
    expect(localStorage.length).toBe(0)
    expect(page.address.pathname + page.address.search).toBe('/login.html')
    expect(page.reloads()).toBe(1)

    // The reloaded page carries no query any more and starts normally.
    expect(applyLogoutQuery(page.win)).toBe(false)
    expect(page.reloads()).toBe(1)
  })

  it.each(['', '?action=login', '?action=Logout', '?x=logout'])('query %j changes nothing', (query) => {
    localStorage.setItem('member', '{}')
    const page = fakePage(`/login.html${query}`)
    expect(applyLogoutQuery(page.win)).toBe(false)
    expect(localStorage.getItem('member')).toBe('{}')
    expect(page.reloads()).toBe(0)
  })
})
