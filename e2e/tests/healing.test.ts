// The console heals the connection by itself ("自动恢复连接" on), on the real overlay: the PC's underlay
// address moves, the tunnel dies for 40 s, the PC wakes from sleep (a stand-in logind on a private
// bus), and the certificate runs out (renewed, or refused by the cloud). Skipped, with the reason, where
// root or /dev/net/tun is missing.
import { execFileSync, spawnSync } from 'node:child_process'
import type { Page } from '@playwright/test'
import {
  test,
  expect,
  agentCard,
  certificateNotAfter,
  openConsole,
  realOverlayUnavailable,
  type OverlaySimulator,
  type RealProgram,
} from '../fixtures/overlay'

const unavailable = realOverlayUnavailable()
test.skip(unavailable !== undefined, unavailable)
test.use({ autoRecover: true })

const recheckingText = '网络已变化，正在重新检查…'
const recoveringText = '连接已中断，正在自动恢复…'

/** "YYYY-MM-DD HH:mm" in local time (the browser and this process share the machine's zone). */
function localMinute(when: Date): string {
  const two = (n: number) => String(n).padStart(2, '0')
  return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())} ${two(when.getHours())}:${two(when.getMinutes())}`
}

/** Records every text the check button shows from now on (some stand for a moment only), and the host's events. */
async function recordCheckTexts(page: Page) {
  await page.evaluate(() => {
    const events: string[] = ((window as unknown as { hostEvents: string[] }).hostEvents = [])
    for (const name of ['power.resumed', 'network.changed', 'agent.peerLost'])
      (window as unknown as { go: { events: { on(n: string, h: (d: unknown) => void): void } } }).go.events.on(
        name,
        (data) => events.push(`${name} ${JSON.stringify(data)}`),
      )
    const button = document.querySelector('[data-test="agent-card"] [data-test="check"]')!
    const seen: string[] = ((window as unknown as { checkTexts: string[] }).checkTexts = [])
    new MutationObserver(() => {
      const text = button.textContent?.trim() ?? ''
      if (seen.at(-1) !== text) seen.push(text)
    }).observe(button, { subtree: true, childList: true, characterData: true })
  })
  return () => page.evaluate(() => (window as unknown as { checkTexts: string[] }).checkTexts)
}

/** What the page heard from the host and what the program said on standard error, for a failure's story. */
async function story(page: Page, program: RealProgram): Promise<string> {
  const heard = await page.evaluate(() => (window as unknown as { hostEvents: string[] }).hostEvents)
  return `host events: ${heard.join(', ') || '(none)'}\nstandard error: ${program.errors.join('\n') || '(none)'}`
}

/**
 * Samples the program's agents every 200 ms: the most that ran at once, and every one that ran. Stop
 * before reading.
 */
function watchAgents(program: RealProgram) {
  const seen = new Set<number>()
  let mostAtOnce = 0
  const timer = setInterval(() => {
    const pids = program.agents()
    mostAtOnce = Math.max(mostAtOnce, pids.length)
    for (const pid of pids) seen.add(pid)
  }, 200)
  return {
    stop: () => clearInterval(timer),
    mostAtOnce: () => mostAtOnce,
    distinct: () => seen.size,
  }
}

const starts = (program: RealProgram) => program.output.filter((line) => line === 'start nebula').length

async function connected(page: Page, program: RealProgram, sim: OverlaySimulator) {
  await openConsole(page, program, sim, 'Kilnpod K2')
  const agent = agentCard(page)
  await expect(agent.card.locator('[data-test="auto-recover"] [role="switch"]')).toHaveAttribute('aria-checked', 'true')
  await agent.start.click()
  await expect(agent.check).toHaveText('检查成功', { timeout: 30_000 })
  return agent
}

test("the PC's underlay address moves: the console re-checks and is back at 检查成功 within 15 s", async ({
  page,
  program,
  sim,
}) => {
  test.setTimeout(120_000)
  const agent = await connected(page, program, sim)
  const texts = await recordCheckTexts(page)
  // Another address of the NAS's LAN for the PC's end of the link.
  const moved = sim.nas.hostIp.replace(/\.1$/, '.3')
  const ip = (...args: string[]) => execFileSync('ip', args, { stdio: 'ignore', timeout: 10_000 })
  try {
    ip('addr', 'del', `${sim.nas.hostIp}/29`, 'dev', sim.nas.hostDevice)
    ip('addr', 'add', `${moved}/29`, 'dev', sim.nas.hostDevice)
    const movedAt = Date.now()
    await expect
      .poll(texts, { timeout: 10_000 })
      .toContain(recheckingText)
      .catch(async (failure) => {
        throw new Error(`${failure}\n${await story(page, program)}`)
      })
    await expect(agent.check).toHaveText('检查成功', { timeout: 15_000 })
    console.log(
      `underlay moved: back at 检查成功 after ${Date.now() - movedAt} ms; the button showed ${(await texts()).join(' → ')}`,
    )
    // The NAS now sees this PC at its new address, and the agent was never restarted.
    await expect(agent.card).toContainText(`当前链路：${moved}:`, { timeout: 15_000 })
    expect(starts(program)).toBe(1)
    expect(await texts()).not.toContain(recoveringText)
  } finally {
    spawnSync('ip', ['addr', 'del', `${moved}/29`, 'dev', sim.nas.hostDevice], { stdio: 'ignore' })
    spawnSync('ip', ['addr', 'add', `${sim.nas.hostIp}/29`, 'dev', sim.nas.hostDevice], { stdio: 'ignore' })
  }
})

test('the tunnel dies for 40 s: the console recovers by itself, one agent at a time', async ({
  page,
  program,
  sim,
}) => {
  test.setTimeout(240_000)
  // The agent finds a dead tunnel within about 6 s rather than Nebula's half a minute, so that the
  // 15 s of failing checks end while the path is still cut.
  await sim.control('scenario', { settings: { tunnelCheckSeconds: 2 } })
  const agent = await connected(page, program, sim)
  const texts = await recordCheckTexts(page)
  const agents = watchAgents(program)
  const nft = (script: string) =>
    execFileSync('ip', ['netns', 'exec', sim.nas.namespace, 'nft', '-f', '-'], { input: script, timeout: 10_000 })
  const table = 'orvheal'
  try {
    // Nothing of the overlay's UDP gets into or out of the NAS.
    nft(`table inet ${table} {
  chain input { type filter hook input priority 0; udp dport 4242 drop; }
  chain output { type filter hook output priority 0; udp sport 4242 drop; }
}`)
    const droppedAt = Date.now()
    await expect
      .poll(texts, { timeout: 40_000, intervals: [200] })
      .toContain(recoveringText)
      .catch(async (failure) => {
        throw new Error(`${failure}\n${await story(page, program)}\n${program.output.slice(-60).join('\n')}`)
      })
    console.log(`tunnel dead: recovery began ${Date.now() - droppedAt} ms after the drop`)
    const waitLeft = 40_000 - (Date.now() - droppedAt)
    if (waitLeft > 0) await page.waitForTimeout(waitLeft)
  } finally {
    spawnSync('ip', ['netns', 'exec', sim.nas.namespace, 'nft', 'delete', 'table', 'inet', table], { stdio: 'ignore' })
  }
  const returnedAt = Date.now()
  // The button holds a blank after its label, as with every text it shows.
  await expect(agent.check).toHaveText(/^连接已恢复（用时 \d+ 秒）\s*$/, { timeout: 30_000 })
  console.log(
    `path back: recovered after ${Date.now() - returnedAt} ms; ${starts(program)} agent starts; the button showed ${(await texts()).join(' → ')}`,
  )
  await expect(agent.check).toHaveText('检查成功', { timeout: 15_000 })
  agents.stop()
  // Each attempt started exactly one new agent, and never beside another.
  expect(agents.mostAtOnce()).toBe(1)
  expect(starts(program)).toBeGreaterThanOrEqual(2)
  expect(agents.distinct()).toBe(starts(program))
  await expect(agent.header).toHaveText('本机状态：运行中')
})

test.describe('a resume from sleep', () => {
  test.use({ systemBus: true })

  test("logind's PrepareForSleep(false) re-checks at once", async ({ page, program, sim, bus }) => {
    test.setTimeout(90_000)
    const agent = await connected(page, program, sim)
    const texts = await recordCheckTexts(page)
    const pingsBefore = (await sim.overlayRequests('/ping')).length
    await bus!.resume()
    await expect
      .poll(texts, { timeout: 5_000 })
      .toContain(recheckingText)
      .catch(async (failure) => {
        throw new Error(`${failure}\n${await story(page, program)}`)
      })
    await expect
      .poll(async () => (await sim.overlayRequests('/ping')).length, { timeout: 10_000 })
      .toBeGreaterThan(pingsBefore)
    await expect(agent.check).toHaveText('检查成功', { timeout: 15_000 })
    expect(starts(program)).toBe(1)
  })
})

test('the certificate is renewed before it ends: the tunnel runs on with a new agent and no expiry stop', async ({
  page,
  program,
  sim,
}) => {
  test.setTimeout(240_000)
  // Renewed a tenth of its life before the end: 6 s before.
  await sim.control('scenario', { settings: { certDuration: '1m' } })
  const agent = await connected(page, program, sim)
  const first = certificateNotAfter(program)
  const line = agent.card.locator('[data-test="certificate"]')
  await expect(line).toContainText(`证书有效期至：${localMinute(first)}`)

  const renewed = agent.card.locator('[data-test="certificate-renewed"]')
  await expect(renewed).toHaveText(/^证书已自动续期，有效期至：/, { timeout: 75_000 })
  const second = certificateNotAfter(program)
  expect(second.getTime()).toBeGreaterThan(first.getTime())
  expect(Date.now()).toBeLessThan(first.getTime())
  await expect(renewed).toHaveText(`证书已自动续期，有效期至：${localMinute(second)}`)
  await expect(line).toContainText(`证书有效期至：${localMinute(second)}`)
  await expect(agent.check).toHaveText('检查成功', { timeout: 30_000 })
  expect(starts(program)).toBe(2)

  // Past the first certificate's end: the agent runs on the second one.
  await page.waitForTimeout(Math.max(0, first.getTime() - Date.now()) + 15_000)
  expect(program.output).not.toContain('nebula cert is expired')
  await expect(agent.card.locator('[data-test="certificate-expired"]')).toHaveCount(0)
  await expect(agent.header).toHaveText('本机状态：运行中')
})

test('a renewal the cloud refuses leaves the tunnel to the specified expiry stop', async ({ page, program, sim }) => {
  test.setTimeout(200_000)
  await sim.control('scenario', { settings: { certDuration: '40s' } })
  const agent = await connected(page, program, sim)
  const downloads = async () =>
    (
      (await (await fetch(`${sim.cloud}/__sim/requests?path=/hdc/api/vnet/config/client`)).json()) as {
        requests: unknown[]
      }
    ).requests.length
  expect(await downloads()).toBe(1)
  await sim.control('scenario', { rules: [{ path: '/hdc/api/vnet/config/client', status: 500 }] })

  // Due 4 s before the end; refused; the next try would come after the end, when none is made.
  await expect.poll(downloads, { timeout: 60_000 }).toBe(2)
  await program.line('nebula cert is expired', 120_000)
  await expect(agent.card.locator('[data-test="certificate-expired"]')).toHaveText(
    '证书已过期，连接已停止。请点击「启动」获取新证书。',
    { timeout: 15_000 },
  )
  await expect(agent.header).toHaveText('本机状态：未开启', { timeout: 10_000 })
  await page.waitForTimeout(5_000)
  // Never restarted: one agent in all, and no recovery with the ended certificate.
  expect(starts(program)).toBe(1)
  expect(await downloads()).toBe(2)
})
