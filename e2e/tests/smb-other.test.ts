// SMB settings of the other models: the LAN and remote addresses, the personal folder shared with
// an account and without a password, and the public space for the owner only.
import type { Page } from '@playwright/test'
import { test, expect, snap } from '../fixtures/road'
import { openConsoleOf } from '../fixtures/smb'

test.describe.configure({ timeout: 180_000 })
test.use({ permissions: ['clipboard-read', 'clipboard-write'] })

async function openSettings(page: Page, lanName: string) {
  await page.getByRole('button', { name: '打开 samba 设置' }).click()
  await expect(page.locator('[data-test="lan-name"]')).toHaveText(lanName)
}

async function pickFolder(page: Page, name: string) {
  const dialog = page.locator('[data-test="settings-dialog"]')
  await dialog.locator('[data-test="choose-folder"]').click()
  const picker = page.locator('[data-test="select-dir-modal"]')
  await expect(picker.locator('.select-dir-tab')).toHaveText(['我的文件'])
  await picker.locator('[data-test="dir-row"]', { hasText: name }).click()
  await expect(picker.locator('.select-dir-row.picked')).toHaveText(name)
  await picker.locator('[data-test="dir-confirm"]').click()
  await expect(dialog.locator('[data-test="chosen-folder"]')).toHaveText(name)
}

test('owner: share a folder with an account, then without a password; switch the public space', async ({
  page,
  program,
  sim,
}) => {
  const device = sim.device('T7 Plus')
  await openConsoleOf(page, program, sim, 'T7 Plus')
  await openSettings(page, '工作室-NAS')
  const lanIp = `192.168.50.${10 + Number.parseInt(device.mac.slice(-2), 16)}`
  await expect(page.locator('[data-test="lan-line"] [data-test="address"]')).toHaveText(`\\\\${lanIp}`)
  await expect(page.locator('[data-test="remote-line"]')).toContainText(`\\\\${sim.overlayIp}`)
  await page.locator('[data-test="lan-line"] [data-test="copy"]').click()
  await expect(page.getByText('已复制')).toBeVisible()
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(`\\\\${lanIp}`)

  const personal = page.locator('[data-test="personal-switch"]')
  const dialog = page.locator('[data-test="settings-dialog"]')
  await personal.click()
  await pickFolder(page, 'documents')
  await dialog.getByPlaceholder('设置账号名称，由字母开头，1-32位数字或字母组成').fill('1family')
  await dialog.getByPlaceholder('设置密码，8-32位数字或字母组成').fill('Family2024')
  await dialog.getByRole('button', { name: '确认' }).click()
  await expect(page.getByText('请设置正确的账号名称')).toBeVisible()
  await dialog.getByPlaceholder('设置账号名称，由字母开头，1-32位数字或字母组成').fill('family')
  await snap(page, 'smb-other-settings-dialog')
  await dialog.getByRole('button', { name: '确认' }).click()
  await expect(dialog).toBeHidden()
  await expect(personal).toHaveClass(/n-switch--active/)
  await expect(page.locator('[data-test="personal-mount"]')).toHaveText('文件夹挂载点：documents')

  // Off, then on again without a password: the folder must be chosen anew, the radio choice stays.
  await personal.click()
  await expect(personal).not.toHaveClass(/n-switch--active/)
  await expect(page.locator('[data-test="personal-mount"]')).toHaveText('文件夹挂载点：documents')
  await personal.click()
  await expect(dialog.locator('[data-test="chosen-folder"]')).toHaveText('')
  await dialog.getByText('免密登录').click()
  await pickFolder(page, 'photos')
  await dialog.getByRole('button', { name: '确认' }).click()
  await expect(dialog).toBeHidden()
  await expect(page.locator('[data-test="personal-mount"]')).toHaveText('文件夹挂载点：photos')
  expect((await sim.requests({ path: '/api/samba/enable' })).map((r) => r.json)).toEqual([
    { folderName: 'documents', password: 'Family2024', username: 'family' },
    { folderName: 'photos' },
  ])

  const publicSwitch = page.locator('[data-test="public-switch"]')
  await publicSwitch.click()
  await expect(publicSwitch).toHaveClass(/n-switch--active/)
  await expect(page.locator('[data-test="public-mount"]')).toHaveText('文件夹挂载点：public')
  await publicSwitch.click()
  await expect(publicSwitch).not.toHaveClass(/n-switch--active/)
  await snap(page, 'smb-other-settings')

  // The console is still there behind the back arrow, and a new visit reads the NAS again.
  await page.locator('[data-test="back"]').click()
  await expect(page.locator('[data-test="device-card"]')).toContainText(`VelmoraIP: ${sim.overlayIp}`)
  await openSettings(page, '工作室-NAS')
  await expect(personal).toHaveClass(/n-switch--active/)
  await expect(publicSwitch).not.toHaveClass(/n-switch--active/)
  expect(await sim.requests({ path: '/api/vnet/info' })).toHaveLength(1)
})

test('a user who does not own the NAS sees no public space', async ({ page, program, sim }) => {
  await openConsoleOf(page, program, sim, 'T6')
  await openSettings(page, '朋友的-NAS')
  await expect(page.locator('[data-test="personal-card"]')).toBeVisible()
  await expect(page.locator('[data-test="public-card"]')).toHaveCount(0)
  await expect(page.getByText('公共空间')).toHaveCount(0)
})
