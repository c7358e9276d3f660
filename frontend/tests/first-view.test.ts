// The pre-rendered first views: the build's HTML step on a small page, the markup rendered by the
// same code as the build's and taken over by hydration without a mismatch, what was typed before the
// page's script started, and the sign-in page's inline decision between the form and the spinner.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest'
import { defineComponent, h } from 'vue'
import { withFirstView } from '../firstViewHtml'
import { firstViews, renderFirstView } from '@/pages/firstViews'
import { firstViewMark, startPage } from '@/pages/takeOver'
import { createStores, storedMemberToken, useMemberStore } from '@/stores'

const device = vi.hoisted(() => ({ deviceGet: vi.fn(() => new Promise(() => {})) }))
vi.mock('@/api/device', async (original) => ({ ...(await original<object>()), deviceGet: device.deviceGet }))

const spinner = '<div class="loading-container"><div class="loading-spin"></div></div>'

// Every warning and error of the console fails these tests: Vue reports a mismatch through them.
let consoleCalls: MockInstance[]
beforeEach(() => {
  consoleCalls = [vi.spyOn(console, 'warn'), vi.spyOn(console, 'error')]
})
afterEach(() => {
  for (const spy of consoleCalls) expect(spy.mock.calls).toEqual([])
  vi.restoreAllMocks()
  localStorage.clear()
  document.body.innerHTML = ''
})

/** The page's body as the build writes it: the first view of `page` in a marked "#app". */
async function prerendered(page: string): Promise<HTMLElement> {
  const { html } = await renderFirstView(firstViews[page])
  document.body.innerHTML = `<div id="app" ${firstViewMark}>${html}</div><template id="app-placeholder">${spinner}</template>`
  return document.getElementById('app')!
}

const field = (name: string) => document.querySelector<HTMLInputElement>(`[data-test="${name}"] input`)!
const button = (name: string) => document.querySelector<HTMLButtonElement>(`[data-test="${name}"]`)!

describe("the build's HTML step", () => {
  const page = [
    '<html><head>',
    '<script type="module" crossorigin src="/assets/login-1.js"></script>',
    '<link rel="modulepreload" crossorigin href="/assets/theme-2.js">',
    '<link rel="stylesheet" crossorigin href="/assets/theme-3.css">',
    '</head><body>',
    `<div id="app">${spinner}</div>`,
    '</body></html>',
  ].join('\n')
  const built = withFirstView(page, { html: '<main>view</main>', styles: '<style cssr-id="n-x"></style>' }, 'login')

  it('puts the view into a marked #app and keeps the placeholder beside it', () => {
    expect(built).toContain(
      `<div id="app" ${firstViewMark}><main>view</main></div><template id="app-placeholder">${spinner}</template>`,
    )
  })

  it("puts the library's styles before the page's own sheets", () => {
    expect(built.indexOf('<style cssr-id="n-x">')).toBeLessThan(built.indexOf('<link rel="stylesheet"'))
    expect(built.indexOf('<style cssr-id="n-x">')).toBeGreaterThan(built.indexOf('<head>'))
  })

  it("starts the page's script from the body after the first contentful paint, without preloads", () => {
    const head = built.slice(0, built.indexOf('</head>'))
    expect(head).not.toContain('<script')
    expect(built).not.toContain('<script type="module"')
    expect(built).not.toContain('modulepreload')
    const loader = built.slice(built.indexOf('</template>'), built.indexOf('</body>'))
    expect(loader).toContain('import("/assets/login-1.js")')
    expect(loader).toContain("getEntriesByName('first-contentful-paint')")
  })

  it.each([
    ['no #app element on a line of its own', page.replace('<div id="app">', '<div id="app">\n')],
    ['no module script', page.replace(/<script type="module"[^\n]*\n/, '')],
  ])('refuses a page with %s', (_, html) => {
    expect(() => withFirstView(html, { html: '', styles: '' }, 'login')).toThrow(/login\.html/)
  })
})

describe("the built page's start script", () => {
  const page = [
    '<html><head>',
    '<script type="module" crossorigin src="/assets/login-1.js"></script>',
    '</head><body>',
    `<div id="app">${spinner}</div>`,
    '</body></html>',
  ].join('\n')
  const built = withFirstView(page, { html: '<main>view</main>', styles: '' }, 'login')
  const scripts = built.match(/<script>[\s\S]*?<\/script>/g)!
  // The script as the page runs it, with the dynamic import of the entry taken by `importEntry`.
  const loader = scripts[scripts.length - 1].replace(/^<script>|<\/script>$/g, '').replace('import(', 'importEntry(')
  const started = vi.fn()

  function setDocument(visibility: DocumentVisibilityState, readyState: DocumentReadyState) {
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue(visibility)
    vi.spyOn(document, 'readyState', 'get').mockReturnValue(readyState)
  }
  const run = () => new Function('importEntry', loader)(started)
  const aTask = () => new Promise((resolve) => setTimeout(resolve))

  beforeEach(() => {
    started.mockReset()
    document.body.innerHTML = `<div id="app" ${firstViewMark}><main>view</main></div>`
  })

  it('in a hidden window starts after the load event, not before it: no paint comes to wait for', async () => {
    setDocument('hidden', 'interactive')
    run()
    await aTask()
    expect(started).not.toHaveBeenCalled()
    window.dispatchEvent(new Event('load'))
    expect(started).not.toHaveBeenCalled() // after the load event's task, which the fetch would hold
    await aTask()
    expect(started).toHaveBeenCalledExactlyOnceWith('/assets/login-1.js')
    window.dispatchEvent(new Event('load'))
    await aTask()
    expect(started).toHaveBeenCalledOnce()
  })

  it.each([
    ['a hidden window whose page has loaded', 'hidden', 'complete', true],
    ['a visible window without paint timing', 'visible', 'interactive', true],
    ['a page whose view was replaced by the spinner', 'visible', 'interactive', false],
  ] as const)('in %s starts at once', (_, visibility, readyState, keepView) => {
    setDocument(visibility, readyState)
    if (!keepView) document.getElementById('app')!.removeAttribute(firstViewMark)
    run()
    expect(started).toHaveBeenCalledExactlyOnceWith('/assets/login-1.js')
  })
})

describe('the sign-in form taken over', () => {
  it('is hydrated in place, without a mismatch, and then works', async () => {
    const app = await prerendered('login')
    const signIn = button('sign-in')
    startPage(firstViews.login, [createStores()], true)
    await flushPromises()
    expect(button('sign-in')).toBe(signIn) // the same element: taken over, not drawn again
    expect(app.hasAttribute(firstViewMark)).toBe(false)
    button('switch-mode').click()
    await flushPromises()
    expect(field('username').placeholder).toBe('请输入手机号码或邮箱')
  })

  it('keeps what was typed before, as typed input: the model, the rules and the focus see it', async () => {
    await prerendered('login')
    field('mobile').value = '138 00'
    field('code').value = '4711'
    field('code').focus()
    field('code').setSelectionRange(2, 2)
    startPage(firstViews.login, [createStores()], true)
    await flushPromises()
    expect([field('mobile').value, field('code').value]).toEqual(['138 00', '4711'])
    expect(document.activeElement).toBe(field('code'))
    expect(field('code').selectionStart).toBe(2)
    expect(document.querySelector('[data-test="code"]')!.classList).toContain('n-input--focus')
    // Typed text hides the component's placeholder, and the mobile rule has judged it.
    expect(document.querySelector('[data-test="mobile"] .n-input__placeholder')).toBeNull()
    await vi.waitFor(() => expect(document.body.textContent).toContain('请输入正确手机号'))
    // In the form's model: a round trip through the other mode keeps it.
    button('switch-mode').click()
    await flushPromises()
    button('switch-mode').click()
    await flushPromises()
    expect(field('mobile').value).toBe('138 00')
  })

  it('mounts afresh over the pre-rendered form when another view applies', async () => {
    const app = await prerendered('login')
    const other = defineComponent(() => () => h('p', { id: 'other' }, 'picker'))
    startPage(other, [createStores()], false)
    expect(app.innerHTML).toBe('<p id="other">picker</p>')
    expect(app.hasAttribute(firstViewMark)).toBe(false)
  })
})

describe('the connection page taken over', () => {
  it('is hydrated without a mismatch and asks the NAS at once', async () => {
    const app = await prerendered('connect')
    const text = app.querySelector('main > div')
    startPage(firstViews.connect, [createStores()], true)
    await flushPromises()
    expect(app.querySelector('main > div')).toBe(text)
    expect(text!.textContent).toBe('设备连接中...')
    expect(device.deviceGet).toHaveBeenCalledWith('/sysinfo/', { noShowErr: true })
  })
})

describe("the sign-in page's inline decision", () => {
  // The inline script of login.html, as the page runs it before any module.
  const source = readFileSync(join(__dirname, '..', 'login.html'), 'utf8')
  const inline = /<script>\n([\s\S]*?)<\/script>/.exec(source)![1]
  const decide = () => new Function(inline)()

  it.each([
    ['nothing stored', null, 'form'],
    ['a member with a token', '{"member":{"token":"m-1"}}', 'spinner'],
    ['a member without a token', '{"member":{"id":1}}', 'form'],
    ['an empty token', '{"member":{"token":""}}', 'form'],
    ['an empty object (after a sign-out)', '{}', 'form'],
    ['a member that is text', '{"member":"m-1"}', 'form'],
    ['a member of null', '{"member":null}', 'form'],
    ['an array', '[{"member":{"token":"m-1"}}]', 'form'],
    ['text that is not JSON', '{"member":', 'form'],
    ['empty text', '', 'form'],
  ])('with %s, stored as %j, shows the %s, as the member store decides', async (_, stored, shown) => {
    const app = await prerendered('login')
    if (stored !== null) localStorage.setItem('member', stored)
    decide()
    expect(app.innerHTML === spinner ? 'spinner' : 'form').toBe(shown)
    expect(app.hasAttribute(firstViewMark)).toBe(shown === 'form')
    // The page's script takes the same decision with the store's own reading.
    expect(Boolean(storedMemberToken())).toBe(shown === 'spinner')
    const stores = createStores()
    startPage(
      defineComponent(() => () => h('p')),
      [stores],
      false,
    )
    expect(Boolean(useMemberStore(stores).token)).toBe(shown === 'spinner')
  })

  it('shows the spinner under the logout query, which reloads the page', async () => {
    window.history.replaceState(null, '', '/login.html?action=logout')
    try {
      const app = await prerendered('login')
      decide()
      expect(app.innerHTML).toBe(spinner)
    } finally {
      window.history.replaceState(null, '', '/')
    }
  })

  it('leaves a page without the first view alone (the pages as the development server serves them)', () => {
    localStorage.setItem('member', '{"member":{"token":"m-1"}}')
    document.body.innerHTML = `<div id="app"><p>own</p></div>`
    decide()
    expect(document.getElementById('app')!.innerHTML).toBe('<p>own</p>')
  })
})
