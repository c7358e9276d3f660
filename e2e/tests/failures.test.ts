// The roads where something goes wrong, and the ways out of the console: an expired sign-in, a
// device service that refuses the device token, a refused configuration download, an agent that
// does not come up, a NAS that cannot tell its LAN address, switching device and signing out.
import { test, expect, roadTimeoutMs, snap } from '../fixtures/road'

test.describe.configure({ timeout: roadTimeoutMs })
import { connectDevice, openConsole, openPicker, storedKeys, watchNavigations } from '../fixtures/screens'

test('code 61 on the console first request: storage cleared, the warning, then sign-in', async ({
  page,
  program,
  sim,
}) => {
  await openPicker(page, program, sim)
  await sim.scenario([{ path: '/hdc/api/user/info', code: 61, message: '登录失效', times: 1 }])
  await connectDevice(page, sim, 'T7 Plus')
  await expect(page).toHaveURL(`${program.origin}/#/`)
  const warning = page.locator('.n-message', { hasText: '登录已过期，请重新登录' })
  await expect(warning).toBeVisible()
  expect(await storedKeys(page)).toEqual({})
  // No error message of its own: the request was quiet.
  await expect(page.getByText('登录失效')).toHaveCount(0)
  await snap(page, '10-sign-in-expired')
  await warning.locator('.n-message__close').click()
  await expect(page).toHaveURL(`${program.origin}/login.html`)
  await expect(page.getByPlaceholder('请输入手机号码')).toBeVisible()
  const hosts = await sim.requests({ path: '/api/vnet/info' })
  expect(hosts).toHaveLength(0)
})

test('HTTP 401 from the device service leads to the picker with the sign-in kept', async ({ page, program, sim }) => {
  await openPicker(page, program, sim)
  await sim.scenario([{ service: 'relay', path: '/api/vnet/info', status: 401 }])
  const navigations = watchNavigations(page)
  await connectDevice(page, sim, 'T7 Plus')
  // The picker is /login.html too: wait for the road through the console and back, not the address.
  await navigations.travelled([
    `${program.origin}/connect.html`,
    `${program.origin}/#/`,
    `${program.origin}/login.html`,
  ])
  await expect(page.locator('[data-test="device-card"]').first()).toBeVisible()
  const refused = await sim.requests({ service: 'relay', path: '/api/vnet/info' })
  expect(refused.map((r) => r.status)).toEqual([401])
  const keys = await storedKeys(page)
  expect(Object.keys(keys).sort()).toEqual(['device', 'member'])
})

test('a refused configuration download stays on screen as a persistent error', async ({ page, program, sim }) => {
  await openConsole(page, program, sim)
  await sim.scenario([{ path: '/hdc/api/vnet/config/client', status: 401 }])
  await page.getByRole('button', { name: '启动' }).click()
  const error = page.locator('.n-message', { hasText: 'download failed: Unexpected status code 401' })
  await expect(error).toBeVisible({ timeout: 20_000 })
  await expect(error.locator('.n-message__close')).toBeVisible()
  await expect(page.locator('.loading-container')).toHaveCount(0)
  await expect(page.locator('[data-test="agent-card"]')).toContainText('本机状态：-')
  await snap(page, '11-download-refused')
  // Still there after the 3 s of an ordinary message.
  await page.waitForTimeout(3500)
  await expect(error).toBeVisible()
  expect(await sim.requests({ path: '/ping' })).toHaveLength(0)
})

test('an agent that does not come up: probes every 200 ms until the poll reads 0', async ({
  page,
  program,
  sim,
  tree,
}) => {
  tree.setAgent('fails')
  await sim.scenario([{ service: 'overlay', path: '/ping', status: 502 }])
  await page.clock.install()
  await openConsole(page, program, sim)
  await page.clock.pauseAt(Date.now() + 60_000)

  const check = page.locator('[data-test="check"]')
  const agentCard = page.locator('[data-test="agent-card"]')
  const pings = async () => (await sim.requests({ service: 'overlay', path: '/ping' })).length

  await page.getByRole('button', { name: '启动' }).click()
  // The first probe goes out at once, while the status is still unknown.
  await expect(check).toHaveText('检查失败', { timeout: 20_000 })
  await expect(agentCard).toContainText('本机状态：-')
  expect(await pings()).toBe(1)
  await snap(page, '12-agent-failed-checking')

  for (let probe = 2; probe <= 4; probe++) {
    await page.clock.runFor(199)
    expect(await pings()).toBe(probe - 1)
    await page.clock.runFor(1)
    await expect.poll(pings).toBe(probe)
    await expect(check).toHaveText('检查失败')
  }

  // The first poll, a second after the agent was launched, reads 0: the loop ends.
  await page.clock.runFor(1000)
  await expect(agentCard).toContainText('本机状态：未开启')
  await page.clock.runFor(1000)
  await expect(check).toHaveText('')
  const probes = await pings()
  await page.clock.runFor(5000)
  await page.waitForTimeout(300)
  expect(await pings()).toBe(probes)
  await expect(check).toHaveText('')
  await expect(page.getByRole('button', { name: '启动' })).toBeVisible()
  await snap(page, '13-agent-failed')
})

for (const [name, rule, text] of [
  ['a reason from the NAS', { code: 3, msg: '设备忙' }, '设备忙'],
  ['an HTTP error status', { status: 500 }, 'Request failed with status code 500'],
] as const) {
  test(`"/sysinfo/" failing with ${name} opens the dialog on the connection page`, async ({ page, program, sim }) => {
    await openPicker(page, program, sim)
    await sim.scenario([{ service: 'relay', path: '/api/sysinfo/', ...rule }])
    await connectDevice(page, sim, 'T7 Plus')
    await expect(page).toHaveURL(`${program.origin}/connect.html`)
    const dialog = page.locator('.n-dialog')
    await expect(dialog.locator('.n-dialog__title')).toHaveText('设备连接失败')
    await expect(dialog.locator('.n-dialog__content')).toHaveText(text)
    await expect(dialog.locator('.n-dialog__close')).toHaveCount(0)
    await expect(dialog.locator('.n-dialog__icon')).toHaveCount(0)
    await expect(dialog.locator('.n-dialog__action')).toHaveCount(0)
    await expect(page.locator('.n-message')).toHaveCount(0)
    await snap(page, `14-connect-failed-${rule.status ?? rule.code}`)

    // A click beside it does not close it; Esc does, and the page stays.
    await page.mouse.click(5, 5)
    await expect(dialog).toBeVisible()
    await page.keyboard.press('Escape')
    await expect(dialog).toHaveCount(0)
    await expect(page.getByText('设备连接中...')).toBeVisible()
    await expect(page).toHaveURL(`${program.origin}/connect.html`)
    expect(JSON.parse((await storedKeys(page)).device!).device.lanUrl).toBe('')
  })
}

test('switch device keeps the sign-in and shows the picker', async ({ page, program, sim }) => {
  await openConsole(page, program, sim)
  const before = await storedKeys(page)
  await page.locator('[data-test="product"]').click()
  await page.getByText('切换设备').click()
  await expect(page).toHaveURL(`${program.origin}/login.html`)
  await expect(page.locator('[data-test="device-card"]').first()).toBeVisible()
  expect(await storedKeys(page)).toEqual(before)
})

test('sign out from the console clears everything', async ({ page, program, sim }) => {
  await openConsole(page, program, sim)
  await snap(page, '15-console-before-sign-out')
  await page.locator('[data-test="sign-out"]').click()
  await expect(page).toHaveURL(`${program.origin}/login.html`)
  await expect(page.getByPlaceholder('请输入手机号码')).toBeVisible()
  expect(await storedKeys(page)).toEqual({})
})
