// The sign-in page's pre-rendered first view in Chromium, with the page's script held back: the form
// is there before the script runs, what is typed meanwhile survives the take-over, and a stored
// member token shows the spinner instead of a form that would only vanish.
import type { Page } from '@playwright/test'
import { test, expect } from '../fixtures/road'

/** Holds the sign-in page's entry script until the returned function is called. */
async function holdPageScript(page: Page): Promise<() => void> {
  let release!: () => void
  const released = new Promise<void>((resolve) => (release = resolve))
  await page.route(/\/assets\/login-[\w-]+\.js$/, async (route) => {
    await released
    await route.continue()
  })
  return release
}

/** Console messages about hydration (Vue reports a mismatch there, also in a production build). */
function watchHydrationMessages(page: Page): string[] {
  const messages: string[] = []
  page.on('console', (message) => {
    if (/hydrat|mismatch/i.test(message.text())) messages.push(`${message.type()}: ${message.text()}`)
  })
  return messages
}

test('the form is drawn before the script runs and keeps what was typed until the take-over', async ({
  page,
  program,
  sim,
}) => {
  const hydration = watchHydrationMessages(page)
  const release = await holdPageScript(page)
  await page.goto(`${program.origin}/login.html`, { waitUntil: 'commit' })
  const app = page.locator('#app')
  await expect(app).toHaveAttribute('data-first-view', '')
  await expect(page.getByRole('img', { name: 'Orvantis' })).toBeVisible()
  await expect(page.locator('.n-base-selection')).toContainText('中国 +86')
  await expect(page.getByRole('button', { name: '获取验证码' })).toBeVisible()
  await expect(page.getByRole('button', { name: '账号密码登录' })).toBeVisible()
  await expect(page.getByRole('button', { name: '登录', exact: true })).toBeVisible()

  await page.getByPlaceholder('请输入手机号码').fill(sim.demo.mobile)
  await page.getByPlaceholder('请输入验证码').pressSequentially('12')
  // Typed text is not drawn over by the field's placeholder while the script is held back.
  await expect(page.locator('[data-test="mobile"] .n-input__placeholder')).toBeHidden()
  await expect(page.locator('[data-test="code"] .n-input__placeholder')).toBeHidden()
  release()
  await expect(app).not.toHaveAttribute('data-first-view')

  await expect(page.getByPlaceholder('请输入手机号码')).toHaveValue(sim.demo.mobile)
  await expect(page.getByPlaceholder('请输入验证码')).toHaveValue('12')
  // In the form's model: it survives a round trip through the other mode and goes out with the request.
  await page.getByRole('button', { name: '账号密码登录' }).click()
  await page.getByRole('button', { name: '手机验证码登录' }).click()
  await expect(page.getByPlaceholder('请输入手机号码')).toHaveValue(sim.demo.mobile)
  await page.getByRole('button', { name: '获取验证码' }).click()
  await expect
    .poll(async () => (await sim.requests({ path: '/hdc/api/sms/send' })).map((r) => r.json))
    .toEqual([{ mobile: sim.demo.mobile, event: 2 }])
  expect(hydration).toEqual([])
})

test('with a member token stored the spinner stands until the script shows the picker', async ({
  page,
  program,
  sim,
}) => {
  await page.addInitScript(
    (token) => localStorage.setItem('member', JSON.stringify({ member: { token } })),
    sim.demo.memberToken,
  )
  const release = await holdPageScript(page)
  await page.goto(`${program.origin}/login.html`, { waitUntil: 'commit' })
  await expect(page.locator('#app > .loading-container > .loading-spin')).toBeVisible()
  await expect(page.locator('#app')).not.toHaveAttribute('data-first-view')
  await expect(page.getByRole('button', { name: '登录', exact: true })).toHaveCount(0)
  release()
  await expect(page.locator('[data-test="device-card"]').first()).toBeVisible()
  await expect(page.locator('#app > .loading-container')).toHaveCount(0)
  await expect(page.getByRole('button', { name: '登录', exact: true })).toHaveCount(0)
})
