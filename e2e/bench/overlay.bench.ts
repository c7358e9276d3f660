// Measures the console on the real overlay: time from "启动" to "检查成功" (median of RUNS), the agent's
// memory once the tunnel is up, and the host's CPU use while the status poll runs for POLL_SECONDS.
// Run by bench/overlay_bench.sh; needs root and /dev/net/tun.
import { readFileSync } from 'node:fs'
import { test, expect, agentCard, linkExists, openConsole, realOverlayUnavailable } from '../fixtures/overlay'

const runs = Number(process.env.RUNS ?? 10)
const pollSeconds = Number(process.env.POLL_SECONDS ?? 60)
const unavailable = realOverlayUnavailable()
test.skip(unavailable !== undefined, unavailable)

const clockTicks = 100 // USER_HZ on Linux

/** utime + stime of a process, in clock ticks. */
function cpuTicks(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return Number(fields[11]) + Number(fields[12])
}

function statusKb(pid: number, key: string): number {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith(`${key}:`))
  return Number(/(\d+)/.exec(line ?? '')?.[1] ?? NaN)
}

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b)
  const mid = sorted.length >> 1
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2
}

test('start to check succeeded, agent memory, host CPU while polling', async ({ page, program, sim }) => {
  await openConsole(page, program, sim, 'Kilnpod K2')
  const agent = agentCard(page)
  const times: number[] = []
  for (let i = 0; i < runs; i++) {
    // Measured inside the page: from the click to the check button's text becoming "检查成功".
    const ms = await page.evaluate(
      () =>
        new Promise<number>((resolve, reject) => {
          const card = document.querySelector('[data-test="agent-card"]')!
          const start = card.querySelector<HTMLButtonElement>('[data-test="start"]')!
          const t0 = performance.now()
          const timer = setTimeout(() => reject(new Error('no 检查成功 within 60 s')), 60_000)
          const observer = new MutationObserver(() => {
            if (card.querySelector('[data-test="check"]')?.textContent?.trim() === '检查成功') {
              observer.disconnect()
              clearTimeout(timer)
              resolve(performance.now() - t0)
            }
          })
          observer.observe(card, { subtree: true, childList: true, characterData: true })
          start.click()
        }),
    )
    times.push(ms)
    if (i < runs - 1) {
      await agent.stop.click()
      await expect(agent.header).toHaveText('本机状态：未开启', { timeout: 10_000 })
      await expect
        .poll(() => program.agents().length === 0 && !linkExists(sim.nas.tunDevice), { timeout: 10_000 })
        .toBe(true)
    }
  }
  const [agentPid] = program.agents()
  const hostPid = program.pid!
  const rss = statusKb(agentPid, 'VmRSS')
  const hwm = statusKb(agentPid, 'VmHWM')

  const hostBefore = cpuTicks(hostPid)
  const agentBefore = cpuTicks(agentPid)
  const t0 = Date.now()
  await page.waitForTimeout(pollSeconds * 1000)
  const seconds = (Date.now() - t0) / 1000
  const hostCpu = ((cpuTicks(hostPid) - hostBefore) / clockTicks / seconds) * 100
  const agentCpu = ((cpuTicks(agentPid) - agentBefore) / clockTicks / seconds) * 100
  await expect(agent.header).toHaveText('本机状态：运行中')

  const report = [
    `start → 检查成功, ${runs} runs: median ${median(times).toFixed(0)} ms (min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)})`,
    `  each: ${times.map((t) => t.toFixed(0)).join(', ')} ms`,
    `agent memory with the tunnel up: VmRSS ${(rss / 1024).toFixed(1)} MiB, peak ${(hwm / 1024).toFixed(1)} MiB`,
    `host CPU while the status poll ran ${seconds.toFixed(0)} s: ${hostCpu.toFixed(2)} % of one core (agent ${agentCpu.toFixed(2)} %)`,
  ].join('\n')
  console.log(report)
})
