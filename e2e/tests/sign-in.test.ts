// The sign-in form against the simulator: the resend countdown on the page's own clock, the number
// sent for another country, and the rule that stops a malformed number.
import { test, expect, roadTimeoutMs, snap } from '../fixtures/road'

test.describe.configure({ timeout: roadTimeoutMs })

test('the SMS countdown: button for the first second, 59s to 0s, button again at 61 s', async ({
  page,
  program,
  sim,
}) => {
  await page.clock.install()
  await page.goto(`${program.origin}/login.html`)
  await page.clock.pauseAt(Date.now() + 60_000)
  await page.getByPlaceholder('请输入手机号码').fill(sim.demo.mobile)
  const codeButton = page.getByRole('button', { name: '获取验证码' })
  await codeButton.click()
  await expect(page.getByText('已发送')).toBeVisible()

  await page.clock.runFor(999)
  await expect(codeButton).toBeVisible()
  await page.clock.runFor(1)
  await expect(page.getByText('59s', { exact: true })).toBeVisible()
  await expect(codeButton).toHaveCount(0)
  await snap(page, '20-sms-countdown')
  await page.clock.runFor(59_000)
  await expect(page.getByText('0s', { exact: true })).toBeVisible()
  await page.clock.runFor(1000)
  await expect(codeButton).toBeVisible()
  expect(await sim.requests({ path: '/hdc/api/sms/send' })).toHaveLength(1)
})

test('Hong Kong numbers go out with 852 in front', async ({ page, program, sim }) => {
  await page.goto(`${program.origin}/login.html`)
  await page.locator('.n-base-selection').click()
  await page.getByText('中国香港 +852', { exact: true }).click()
  await expect(page.locator('.n-base-selection')).toContainText('中国香港 +852')
  await page.getByPlaceholder('请输入手机号码').fill('91234567')
  await page.getByRole('button', { name: '获取验证码' }).click()
  await expect
    .poll(async () => (await sim.requests({ path: '/hdc/api/sms/send' })).map((r) => r.json))
    .toEqual([{ mobile: '85291234567', event: 2 }])
})

test('a mobile with a dash is refused before anything is sent', async ({ page, program, sim }) => {
  await page.goto(`${program.origin}/login.html`)
  await page.getByPlaceholder('请输入手机号码').fill('138-0013-8000')
  await expect(page.getByText('请输入正确手机号')).toBeVisible()
  await page.getByRole('button', { name: '获取验证码' }).click()
  await page.getByRole('button', { name: '登录', exact: true }).click()
  await expect(page.getByText('请输入验证码', { exact: true }).last()).toBeVisible()
  await snap(page, '21-sign-in-rules')
  expect(await sim.requests({ service: 'cloud' })).toEqual([])
})
