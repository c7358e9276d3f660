// SMB settings of a Kilnpod NAS, reached from the console: shares added through the folder picker
// (with a folder created on the way) and removed, the password, SMBv1 compatibility and copy.
import type { Page } from '@playwright/test'
import { test, expect, snap } from '../fixtures/road'
import { openConsoleOf } from '../fixtures/smb'

test.describe.configure({ timeout: 180_000 })
test.use({ permissions: ['clipboard-read', 'clipboard-write'] })

const product = 'Kilnpod K2'

async function openSettings(page: Page) {
  await page.getByRole('button', { name: '打开 samba 设置' }).click()
  await expect(page.locator('[data-test="lan-name"]')).toHaveText('Kilnpod-Home')
}

const shares = (page: Page, card: 'private-card' | 'public-card') =>
  page.locator(`[data-test="${card}"] [data-test="share"]`)

test('console state survives a visit to the settings; copy puts the address on the clipboard', async ({
  page,
  program,
  sim,
}) => {
  await openConsoleOf(page, program, sim, product)
  const agentCard = page.locator('[data-test="agent-card"]')
  await page.getByRole('button', { name: '启动' }).click()
  await expect(agentCard).toContainText('本机状态：运行中')
  await expect(agentCard.locator('[data-test="check"]')).toHaveText('检查成功')
  const link = await agentCard.textContent()

  await openSettings(page)
  await expect(page).toHaveURL(`${program.origin}/#/smb`)
  const address = `\\\\${sim.overlayIp}`
  await expect(page.locator('[data-test="address"]')).toHaveText(address)
  await page.locator('[data-test="copy"]').click()
  await expect(page.getByText('已复制')).toBeVisible()
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(address)
  await snap(page, 'smb-kilnpod-settings')

  await page.locator('[data-test="back"]').click()
  await expect(page).toHaveURL(`${program.origin}/#/`)
  await expect(agentCard).toContainText('本机状态：运行中')
  await expect(agentCard.locator('[data-test="check"]')).toHaveText('检查成功')
  expect(await agentCard.textContent()).toBe(link)
  expect(await sim.requests({ path: '/api/vnet/info' })).toHaveLength(1)
  expect(await sim.requests({ path: '/hdc/api/user/info' })).toHaveLength(1)

  // The timers kept running while away: Stop is seen by the status poll.
  await page.getByRole('button', { name: '停止' }).click()
  await expect(agentCard).toContainText('本机状态：未开启')
  // Leave the page before the program ends, as closing the window does: its status poll stops.
  await page.close()
})

test('add a private share in a new folder and a public share, then remove one', async ({ page, program, sim }) => {
  await openConsoleOf(page, program, sim, product)
  await openSettings(page)
  await expect(shares(page, 'private-card')).toHaveText(['挂载点名称：photos 文件夹路径：/storage1/my/photos'])

  // Private: browse into DCIM on USB1 and create "Photos" there.
  await page.locator('[data-test="private-card"] [data-test="add-share"]').click()
  const addDialog = page.locator('[data-test="add-dialog"]')
  await addDialog.locator('[data-test="choose-folder"]').click()
  const picker = page.locator('[data-test="select-dir-modal"]')
  await expect(picker.locator('.select-dir-tab')).toHaveText(['USB1', '移动硬盘 1'])
  await expect(picker.locator('[data-test="dir-row"]')).toHaveText(['DCIM', 'Photo-Backup_2024'])
  await picker.locator('[data-test="dir-row"]', { hasText: 'DCIM' }).click()
  await expect(picker.locator('[data-test="dir-current"]')).toHaveText('DCIM')
  await expect(picker.locator('[data-test="dir-row"]')).toHaveCount(0)
  await picker.locator('[data-test="new-dir"]').click()
  const newDir = page.locator('[data-test="new-dir-modal"]')
  await expect(newDir.getByPlaceholder('请输入文件夹名称')).toBeFocused()
  await newDir.getByPlaceholder('请输入文件夹名称').fill('  Photos  ')
  await newDir.getByRole('button', { name: '确认' }).click()
  // The NAS reports the task running for three polls, a second apart.
  await expect(newDir).toBeHidden({ timeout: 15_000 })
  await expect(picker.locator('[data-test="dir-row"]')).toHaveText(['Photos'])
  await expect(picker.locator('[data-test="dir-row"] .folder-icon')).toHaveAttribute('data-state', 'loaded')
  expect((await sim.requests({ path: '/api/filemanager/new' })).map((r) => r.json)).toEqual([
    { src: '/mnt/usb1/DCIM/Photos' },
  ])
  expect((await sim.requests({ path: '/api/filemanager/task/status' })).length).toBeGreaterThanOrEqual(4)
  await picker.locator('[data-test="dir-row"]', { hasText: 'Photos' }).click()
  await expect(picker.locator('[data-test="dir-current"]')).toHaveText('Photos')
  await snap(page, 'smb-kilnpod-picker')
  await picker.locator('[data-test="dir-confirm"]').click()
  await expect(addDialog.locator('[data-test="chosen-folder"]')).toHaveText('/mnt/usb1/DCIM/Photos')
  await expect(addDialog.getByPlaceholder('设置挂载点名称')).toHaveValue('Photos')
  await addDialog.getByRole('button', { name: '确认' }).click()
  await expect(addDialog).toBeHidden()
  await expect(shares(page, 'private-card')).toHaveText([
    '挂载点名称：photos 文件夹路径：/storage1/my/photos',
    '挂载点名称：Photos 文件夹路径：/mnt/usb1/DCIM/Photos',
  ])

  // Public: the root of the second device, named from it.
  await page.locator('[data-test="public-card"] [data-test="add-share"]').click()
  await expect(addDialog.locator('[data-test="chosen-folder"]')).toHaveText('')
  await addDialog.locator('[data-test="choose-folder"]').click()
  await picker.locator('.select-dir-tab', { hasText: '移动硬盘 1' }).click()
  await expect(picker.locator('[data-test="dir-row"]')).toHaveText(['电影', '音乐'])
  await picker.locator('[data-test="dir-confirm"]').click()
  await expect(addDialog.getByPlaceholder('设置挂载点名称')).toHaveValue('移动硬盘1')
  await addDialog.getByRole('button', { name: '确认' }).click()
  await expect(shares(page, 'public-card')).toHaveText([
    '挂载点名称：public 文件夹路径：/storage1/public',
    '挂载点名称：移动硬盘1 文件夹路径：/mnt/usb2',
  ])
  expect((await sim.requests({ path: '/api/samba/enable' })).map((r) => r.json)).toEqual([
    { path: '/mnt/usb1/DCIM/Photos', name: 'Photos', type: 1 },
    { path: '/mnt/usb2', name: '移动硬盘1', type: 2 },
  ])

  // Remove the first private share: cancel keeps it, OK removes it.
  const closeMark = shares(page, 'private-card').first().locator('.n-alert__close')
  await closeMark.click()
  const confirmation = page.locator('.n-dialog', { hasText: '确定要取消该文件夹共享吗?' })
  await expect(confirmation).toContainText('提示')
  await confirmation.getByRole('button', { name: '取消' }).click()
  await expect(confirmation).toBeHidden()
  await expect(shares(page, 'private-card')).toHaveCount(2)
  await closeMark.click()
  await confirmation.getByRole('button', { name: '确定' }).click()
  await expect(confirmation).toBeHidden()
  await expect(shares(page, 'private-card')).toHaveText(['挂载点名称：Photos 文件夹路径：/mnt/usb1/DCIM/Photos'])
  expect((await sim.requests({ path: '/api/samba/disable' })).map((r) => r.json)).toEqual([{ name: 'photos' }])
})

test('change the password; switch compatibility, and back when the NAS refuses', async ({ page, program, sim }) => {
  await openConsoleOf(page, program, sim, product)
  await openSettings(page)
  const password = page.locator('[data-test="password"]')
  await expect(password).toHaveText('*'.repeat('Nas2024pass1'.length))

  await page.locator('[data-test="change-password"]').click()
  const dialog = page.locator('[data-test="password-dialog"]')
  await dialog.getByPlaceholder('设置密码，8-32位数字或字母组成').fill('short_1')
  await dialog.getByRole('button', { name: '确认' }).click()
  await expect(page.getByText('请设置正确的密码')).toBeVisible()
  await dialog.getByPlaceholder('设置密码，8-32位数字或字母组成').fill('NewPass2025')
  await dialog.getByRole('button', { name: '确认' }).click()
  await expect(dialog).toBeHidden()
  await expect(password).toHaveText('***********')
  await page.locator('[data-test="reveal"]').click()
  await expect(password).toHaveText('NewPass2025')
  expect((await sim.requests({ path: '/api/samba/set/password' })).map((r) => r.json)).toEqual([
    { password: 'NewPass2025' },
  ])

  const compat = page.locator('[data-test="compat-switch"]')
  await expect(compat).not.toHaveClass(/n-switch--active/)
  await compat.click()
  await expect(compat).toHaveClass(/n-switch--active/)
  await expect(page.locator('.loading-container')).toHaveCount(0)

  await sim.scenario([{ path: '/api/samba/set/nt1/status', code: 5, msg: '设置失败', times: 1, delayMs: 300 }])
  await compat.click()
  await expect(compat).not.toHaveClass(/n-switch--active/)
  await expect(page.getByText('设置失败')).toBeVisible()
  await expect(compat).toHaveClass(/n-switch--active/)
  expect((await sim.requests({ path: '/api/samba/set/nt1/status' })).map((r) => r.json)).toEqual([
    { nt1Status: 1 },
    { nt1Status: 0 },
  ])

  // A new visit reads the NAS again: the refused change left SMBv1 on.
  await page.locator('[data-test="back"]').click()
  await openSettings(page)
  await expect(compat).toHaveClass(/n-switch--active/)
})
