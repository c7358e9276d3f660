// The console on a real overlay: the program's bundled nebula agent, a real encrypted tunnel to a real
// nebula node standing in for the NAS (in a network namespace of the simulator's), and the NAS's
// device service reached over that tunnel. Skipped, with the reason, where root or /dev/net/tun is
// missing.
import { execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { dirname } from 'node:path'
import {
  test,
  expect,
  agentCard,
  certificateNotAfter,
  linkExists,
  openConsole,
  realOverlayUnavailable,
  signInAndConnect,
  udpPortOf,
} from '../fixtures/overlay'
import { snap } from '../fixtures/road'

const unavailable = realOverlayUnavailable()
test.skip(unavailable !== undefined, unavailable)
test.describe.configure({ mode: 'serial' })

/** "YYYY-MM-DD HH:mm" in local time (the browser and this process share the machine's zone). */
function localMinute(when: Date): string {
  const two = (n: number) => String(n).padStart(2, '0')
  return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())} ${two(when.getHours())}:${two(when.getMinutes())}`
}

/** Polls `probe` until it holds, every 200 ms, at most `ms`. */
async function until(what: string, ms: number, probe: () => boolean) {
  const deadline = Date.now() + ms
  while (!probe()) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${ms} ms`)
    await new Promise((r) => setTimeout(r, 200))
  }
}

test('start joins the overlay, the check passes over the tunnel, stop leaves it', async ({ page, program, sim }) => {
  test.setTimeout(120_000)
  await signInAndConnect(page, program, sim, 'Kilnpod K2')
  const agent = agentCard(page)
  expect(linkExists(sim.nas.tunDevice)).toBe(false)

  await agent.start.click()
  await expect(agent.header).toHaveText('本机状态：运行中', { timeout: 15_000 })
  await expect(agent.check).toHaveText('检查成功', { timeout: 30_000 })
  const [pid] = program.agents()
  expect(pid).toBeDefined()
  expect(linkExists(sim.nas.tunDevice)).toBe(true)

  // The current link is where the NAS's agent sees this PC: the host's end of the NAS's LAN, at the
  // port this PC's agent listens on.
  const port = udpPortOf(pid)
  expect(port).toBeDefined()
  await expect(agent.card).toContainText(`当前链路：${sim.nas.hostIp}:${port}`, { timeout: 15_000 })
  // The probe reached the NAS's device service through the tunnel.
  expect((await sim.overlayRequests('/ping')).some((r) => r.status === 200)).toBe(true)

  await agent.stop.click()
  await expect(agent.header).toHaveText('本机状态：未开启', { timeout: 10_000 })
  await expect(agent.card).toContainText('当前链路：\n')
  await until(
    'the agent ending and its tun device going',
    10_000,
    () => program.agents().length === 0 && !linkExists(sim.nas.tunDevice),
  )
  await program.line('stop kill <nil>', 5_000)
  await program.line('nebula exited', 5_000)
})

test('a certificate that has already expired: the agent refuses it and the console shows 未开启', async ({
  page,
  program,
  sim,
}) => {
  test.setTimeout(60_000)
  await sim.control('scenario', { settings: { certExpired: true } })
  await openConsole(page, program, sim, 'Kilnpod K2')
  const agent = agentCard(page)

  await agent.start.click()
  const refusal = await program.line('nebula certificate for this host is expired', 20_000)
  const exited = await program.line('nebula exited', 10_000)
  console.log(`real agent on an expired certificate:\n  ${refusal}\n  ${exited}`)
  expect(exited).toBe('nebula exited exit status 1')
  await expect(agent.header).toHaveText('本机状态：未开启', { timeout: 10_000 })
  await expect(agent.start).toBeVisible()
  expect(program.agents()).toEqual([])
  expect(linkExists(sim.nas.tunDevice)).toBe(false)
})

test('a certificate that runs out while the agent runs: the next handshake times out and the agent is ended', async ({
  page,
  program,
  sim,
}) => {
  test.setTimeout(150_000)
  // Long enough to come up and pass the check; the NAS closes the tunnel once it has run out.
  await sim.control('scenario', { settings: { certDuration: '15s' } })
  await openConsole(page, program, sim, 'Kilnpod K2')
  const agent = agentCard(page)

  await agent.start.click()
  await expect(agent.check).toHaveText('检查成功', { timeout: 30_000 })
  expect(program.output).not.toContain('nebula cert is expired')

  const timedOut = await program.line('Handshake timed out', 100_000)
  await program.line('nebula cert is expired', 5_000)
  console.log(
    `real agent after its certificate ran out:\n  ${timedOut}\n  ${program.output.filter((l) => /cert is expired|nebula exited|run end/.test(l)).join('\n  ')}`,
  )
  await expect(agent.header).toHaveText('本机状态：未开启', { timeout: 10_000 })
  // The console says why: the host reports the run as ended for an expired certificate.
  await expect(agent.card.locator('[data-test="certificate-expired"]')).toHaveText(
    '证书已过期，连接已停止。请点击「启动」获取新证书。',
  )
  await snap(page, 'overlay-certificate-expired')
  await until(
    'the agent ending and its tun device going',
    10_000,
    () => program.agents().length === 0 && !linkExists(sim.nas.tunDevice),
  )
  // Ended by the controller, and the watch ended after it.
  const after = program.output.slice(program.output.indexOf('nebula cert is expired'))
  expect(after).toContain('run end')
  expect(after.some((line) => line.startsWith('nebula exited'))).toBe(true)
})

test('the NAS going away mid-session: the check fails and retries; back again, it succeeds', async ({
  page,
  program,
  sim,
}) => {
  test.setTimeout(150_000)
  await openConsole(page, program, sim, 'Kilnpod K2')
  const agent = agentCard(page)
  await agent.start.click()
  await expect(agent.check).toHaveText('检查成功', { timeout: 30_000 })

  await sim.control('nas/stop')
  // "检查失败" shows for only 200 ms before the retry, too short to be polled for: the page records
  // every text the check button shows.
  await page.evaluate(() => {
    const button = document.querySelector('[data-test="agent-card"] [data-test="check"]')!
    const seen: string[] = ((window as unknown as { checkTexts: string[] }).checkTexts = [])
    new MutationObserver(() => {
      const text = button.textContent?.trim() ?? ''
      if (seen.at(-1) !== text) seen.push(text)
    }).observe(button, { subtree: true, childList: true, characterData: true })
  })
  const checkTexts = () => page.evaluate(() => (window as unknown as { checkTexts: string[] }).checkTexts.join(' → '))
  await agent.check.click()
  // Each probe waits up to 10 s; a failed one is followed by the next by itself.
  await expect.poll(checkTexts, { timeout: 40_000 }).toContain('检查中... → 检查失败 → 检查中... → 检查失败')
  await expect(agent.header).toHaveText('本机状态：运行中')

  await sim.control('nas/start')
  await expect(agent.check).toHaveText('检查成功', { timeout: 60_000 })
  // And a press of the check button passes at once over the renewed tunnel.
  await agent.check.click()
  await expect(agent.check).toHaveText('检查成功', { timeout: 15_000 })
  await expect(agent.card).toContainText(`当前链路：${sim.nas.hostIp}:`)
})

test('the console explains the connection: the way, the round trip, the certificate, the shares, and a diagnostics file', async ({
  page,
  program,
  sim,
}) => {
  test.setTimeout(150_000)
  // Four days and a bit: the certificate line warns.
  await sim.control('scenario', { settings: { certDuration: '100h' } })
  // The page's clock runs as usual; the test moves it on a minute to pass the SMB check's once-a-minute rule.
  await page.clock.install()
  await openConsole(page, program, sim, 'Kilnpod K2')
  const agent = agentCard(page)
  const part = (name: string) => agent.card.locator(`[data-test="${name}"]`)

  await agent.start.click()
  await expect(agent.check).toHaveText('检查成功', { timeout: 30_000 })
  // The NAS sees this PC at the host's end of its veth, an address of one of this PC's own adapters.
  await expect(agent.card).toContainText(`当前链路：${sim.nas.hostIp}:`, { timeout: 15_000 })
  await expect(part('link-kind')).toHaveText('链路类型：局域网直连')
  await expect(part('round-trip')).toHaveText(/^往返延迟：\d+ ms$/)
  // The certificate's end as nebula-cert reads it from the downloaded configuration, in local time.
  const notAfter = certificateNotAfter(program)
  await expect(part('certificate')).toHaveText(`证书有效期至：${localMinute(notAfter)}（剩余 4 天）`)

  // The share over the real tunnel, from this PC's side, as a guest; and the console found it answering.
  const listing = execFileSync(
    'smbclient',
    [`//${sim.nas.overlayIp}/${sim.nas.smb.share}`, '--no-pass', '--configfile=/dev/null', '-c', 'ls'],
    { encoding: 'utf8', timeout: 20_000 },
  )
  expect(listing).toMatch(/^\s+readme\.txt\s/m)
  await expect(part('smb')).toHaveText(/^SMB 服务：可访问（\d+ ms）$/, { timeout: 15_000 })
  await expect(agent.header).toHaveText('本机状态：运行中')
  await snap(page, 'overlay-console-explained')

  // The NAS's sharing goes off; a minute later the next successful check asks again.
  await sim.control('nas/smb/stop')
  await page.clock.fastForward('01:01')
  await agent.check.click()
  await expect(part('smb')).toHaveText('SMB 服务：无响应，请在「打开 samba 设置」中确认已开启共享', {
    timeout: 15_000,
  })
  await expect(agent.check).toHaveText('检查成功')
  await snap(page, 'overlay-console-smb-off')

  // The diagnostics file: written into the program's folder, which the host then opens.
  await part('save-diagnostics').click()
  const saved = part('diagnostics-saved')
  await expect(saved).toHaveText(/^诊断信息已保存：\/\S+\/diagnostics-\d{8}-\d{6}\.txt$/)
  const file = (await saved.textContent())!.trim().replace('诊断信息已保存：', '')
  expect(dirname(file)).toBe(program.dataFolder)
  expect(existsSync(file)).toBe(true)
  const text = readFileSync(file, 'utf8')
  expect(text).toContain(`NAS overlay IP: ${sim.nas.overlayIp}`)
  expect(text).toContain('link type: 链路类型：局域网直连')
  expect(text).toMatch(/^SMB \(TCP 445\): no answer: /m)
  const deviceToken = sim.device('Kilnpod K2').deviceToken
  expect(deviceToken).toBeTruthy()
  expect(text).not.toContain(deviceToken!)
  expect(text).not.toContain(sim.demo.memberToken)
  // The opener is started in the background, so its record may come a little after the answer.
  await expect.poll(() => program.opened(), { timeout: 5_000 }).toEqual([program.dataFolder])
  await snap(page, 'overlay-console-diagnostics')
})
