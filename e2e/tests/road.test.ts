// The whole road on a fresh browser profile: sign-in by SMS code and by password, the device picker,
// the connection page, the console with a running agent, open access, stop, and a reload.
import { createHash } from 'node:crypto'
import type { Page } from '@playwright/test'
import { test, expect, roadTimeoutMs, snap } from '../fixtures/road'
import { watchNavigations } from '../fixtures/screens'

test.describe.configure({ timeout: roadTimeoutMs })

const currentRemote = '198.51.100.20:4242'

async function stored(page: Page) {
  return page.evaluate(() => ({ member: localStorage.getItem('member'), device: localStorage.getItem('device') }))
}

async function pickerCards(page: Page) {
  const cards = page.locator('[data-test="device-card"]')
  await expect(cards.first()).toBeVisible()
  return cards
}

test('from a fresh profile to a running overlay and back', async ({ page, program, tree, sim }) => {
  await sim.scenario([], { currentRemote })

  // "/" without stored records leads to sign-in.
  await page.goto(`${program.origin}/`)
  await expect(page).toHaveURL(`${program.origin}/login.html`)
  await expect(page.getByPlaceholder('请输入手机号码')).toBeVisible()
  await snap(page, '01-sign-in-sms')

  // SMS code sign-in.
  await page.getByPlaceholder('请输入手机号码').fill(sim.demo.mobile)
  await page.getByRole('button', { name: '获取验证码' }).click()
  await expect(page.getByText('已发送')).toBeVisible()
  const sms = await sim.requests({ path: '/hdc/api/sms/send' })
  expect(sms.map((r) => r.json)).toEqual([{ mobile: sim.demo.mobile, event: 2 }])
  await page.getByPlaceholder('请输入验证码').fill(sim.demo.smsCode)
  await page.getByRole('button', { name: '登录', exact: true }).click()

  // The picker, on the same page, with every demo device.
  const cards = await pickerCards(page)
  expect(JSON.parse((await stored(page)).member!).member.token).toBeTruthy()
  await expect(cards).toHaveCount(sim.devices.length)
  const expected = sim.devices.map((d) => ({
    text: `设备类型：${d.product}设备名称：${d.name}${d.product.startsWith('T8') ? '暂不支持' : d.isOnline ? '连接设备' : '设备离线'}`,
    enabled: !d.product.startsWith('T8') && d.isOnline,
  }))
  for (const [i, card] of expected.entries()) {
    await expect(cards.nth(i)).toHaveText(card.text)
    await expect(cards.nth(i).getByRole('button')).toBeEnabled({ enabled: card.enabled })
  }
  await snap(page, '02-device-picker')

  // Sign out from the picker, then sign in with account and password.
  const navigations = watchNavigations(page)
  await page.locator('[data-test="sign-out"]').click()
  // The picker is /login.html already: wait for the road through logout.html.
  await navigations.travelled([`${program.origin}/logout.html`, `${program.origin}/login.html`])
  await expect(page.getByRole('button', { name: '账号密码登录' })).toBeVisible()
  expect(await stored(page)).toEqual({ member: null, device: null })
  await page.getByRole('button', { name: '账号密码登录' }).click()
  await page.getByPlaceholder('请输入手机号码或邮箱').fill(sim.demo.email)
  await page.getByPlaceholder('请输入密码').fill(sim.demo.password)
  await snap(page, '03-sign-in-password')
  await page.getByRole('button', { name: '登录', exact: true }).click()
  await pickerCards(page)
  const [login] = await sim.requests({ path: '/hdc/api/site/login/account' })
  const digest = createHash('sha256').update(`${sim.demo.password}3A90D2E47C1B08F5`).digest('hex')
  expect(login.json).toEqual({ username: sim.demo.email, password: digest })

  // Connect a model that needs a device token; the connection page is slowed down to be seen.
  const nas = sim.device('T7 Plus')
  await sim.scenario([{ service: 'relay', path: '/api/sysinfo/', delayMs: 1500, times: 1 }])
  await page
    .locator('[data-test="device-card"]', { hasText: nas.name })
    .getByRole('button', { name: '连接设备' })
    .click()
  await expect(page).toHaveURL(`${program.origin}/connect.html`)
  await expect(page.getByText('设备连接中...')).toBeVisible()
  await snap(page, '04-connect')
  expect((await sim.requests({ path: '/hdc/api/member/device/v2/token' })).map((r) => r.json)).toEqual([
    { mac: nas.mac },
  ])

  // The console at "/".
  await expect(page).toHaveURL(`${program.origin}/#/`)
  const deviceCard = page.locator('[data-test="device-card"]')
  await expect(deviceCard).toContainText(`VelmoraIP: ${sim.overlayIp}`)
  await expect(deviceCard).toContainText(`ID: ${nas.mac}`)
  await expect(deviceCard).toContainText(/内网IP: 192\.168\.\d+\.\d+/)
  await expect(deviceCard).toContainText('备注：该设备远程连接 IP 地址')
  const agentCard = page.locator('[data-test="agent-card"]')
  await expect(agentCard).toContainText('本机状态：-')
  await expect(page.locator('[data-test="samba"]')).toBeVisible()
  await snap(page, '05-console')

  // Start: download, certificate, agent; then the check and the tunnel's current remote.
  await page.getByRole('button', { name: '启动' }).click()
  await expect(agentCard).toContainText('本机状态：运行中', { timeout: 20_000 })
  await expect(page.locator('[data-test="check"]')).toHaveText('检查成功', { timeout: 20_000 })
  await expect(agentCard).toContainText(`当前链路：${currentRemote}`)
  await expect(page.getByRole('button', { name: '停止' })).toBeEnabled()
  await expect(page.locator('[data-test="hint"]')).toHaveCount(0)
  const [download] = await sim.requests({ path: '/hdc/api/vnet/config/client' })
  expect(download.status).toBe(200)
  expect(download.headers.authorization).toBe(JSON.parse((await stored(page)).member!).member.token)
  await snap(page, '06-console-running')

  // Open access hands the NAS's share list to the desktop's opener.
  await page.getByRole('button', { name: '[打开访问]' }).click()
  await expect.poll(() => tree.opened()).toEqual([`smb://${sim.overlayIp}/`])

  // Stop: the poll reads 0 within a second.
  await page.getByRole('button', { name: '停止' }).click()
  await expect(agentCard).toContainText('本机状态：未开启')
  await expect(page.locator('[data-test="check"]')).toHaveText('')
  await expect(agentCard).toContainText(/当前链路：\s*本地网络：/)
  await expect(page.getByRole('button', { name: '启动' })).toBeVisible()
  // Open access does nothing now.
  await page.getByRole('button', { name: '[打开访问]' }).click()
  await snap(page, '07-console-stopped')
  expect(tree.opened()).toHaveLength(1)

  // A reload keeps the sign-in and the device.
  await page.reload()
  await expect(page).toHaveURL(`${program.origin}/#/`)
  await expect(page.locator('[data-test="product"]')).toHaveText(nas.product)
  await expect(deviceCard).toContainText(`VelmoraIP: ${sim.overlayIp}`)
  expect(JSON.parse((await stored(page)).device!).device).toMatchObject({
    mac: nas.mac,
    lanUrl: expect.stringMatching(/^http:\/\//),
  })
})
