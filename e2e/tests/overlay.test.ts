// The console on a real overlay: the program's bundled nebula agent, a real encrypted tunnel to a real
// nebula node standing in for the NAS (in a network namespace of the simulator's), and the NAS's
// device service reached over that tunnel. Skipped, with the reason, where root or /dev/net/tun is
// missing.
import { test, expect, agentCard, linkExists, openConsole, realOverlayUnavailable, signInAndConnect, udpPortOf } from '../fixtures/overlay';

const unavailable = realOverlayUnavailable();
test.skip(unavailable !== undefined, unavailable);
test.describe.configure({ mode: 'serial' });

/** Polls `probe` until it holds, every 200 ms, at most `ms`. */
async function until(what: string, ms: number, probe: () => boolean) {
  const deadline = Date.now() + ms;
  while (!probe()) {
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

test('start joins the overlay, the check passes over the tunnel, stop leaves it', async ({ page, program, sim }) => {
  test.setTimeout(120_000);
  await signInAndConnect(page, program, sim, 'Kilnpod K2');
  const agent = agentCard(page);
  expect(linkExists(sim.nas.tunDevice)).toBe(false);

  await agent.start.click();
  await expect(agent.header).toHaveText('本机状态：运行中', { timeout: 15_000 });
  await expect(agent.check).toHaveText('检查成功', { timeout: 30_000 });
  const [pid] = program.agents();
  expect(pid).toBeDefined();
  expect(linkExists(sim.nas.tunDevice)).toBe(true);

  // The current link is where the NAS's agent sees this PC: the host's end of the NAS's LAN, at the
  // port this PC's agent listens on.
  const port = udpPortOf(pid);
  expect(port).toBeDefined();
  await expect(agent.card).toContainText(`当前链路：${sim.nas.hostIp}:${port}`, { timeout: 15_000 });
  // The probe reached the NAS's device service through the tunnel.
  expect((await sim.overlayRequests('/ping')).some((r) => r.status === 200)).toBe(true);

  await agent.stop.click();
  await expect(agent.header).toHaveText('本机状态：未开启', { timeout: 10_000 });
  await expect(agent.card).toContainText('当前链路：\n');
  await until('the agent ending and its tun device going', 10_000, () => program.agents().length === 0 && !linkExists(sim.nas.tunDevice));
  await program.line('stop kill <nil>', 5_000);
  await program.line('nebula exited', 5_000);
});

test('a certificate that has already expired: the agent refuses it and the console shows 未开启', async ({ page, program, sim }) => {
  test.setTimeout(60_000);
  await sim.control('scenario', { settings: { certExpired: true } });
  await openConsole(page, program, sim, 'Kilnpod K2');
  const agent = agentCard(page);

  await agent.start.click();
  const refusal = await program.line('nebula certificate for this host is expired', 20_000);
  const exited = await program.line('nebula exited', 10_000);
  console.log(`real agent on an expired certificate:\n  ${refusal}\n  ${exited}`);
  expect(exited).toBe('nebula exited exit status 1');
  await expect(agent.header).toHaveText('本机状态：未开启', { timeout: 10_000 });
  await expect(agent.start).toBeVisible();
  expect(program.agents()).toEqual([]);
  expect(linkExists(sim.nas.tunDevice)).toBe(false);
});

test('a certificate that runs out while the agent runs: the next handshake times out and the agent is ended', async ({ page, program, sim }) => {
  test.setTimeout(150_000);
  // Long enough to come up and pass the check; the NAS closes the tunnel once it has run out.
  await sim.control('scenario', { settings: { certDuration: '15s' } });
  await openConsole(page, program, sim, 'Kilnpod K2');
  const agent = agentCard(page);

  await agent.start.click();
  await expect(agent.check).toHaveText('检查成功', { timeout: 30_000 });
  expect(program.output).not.toContain('nebula cert is expired');

  const timedOut = await program.line('Handshake timed out', 100_000);
  await program.line('nebula cert is expired', 5_000);
  console.log(`real agent after its certificate ran out:\n  ${timedOut}\n  ${program.output.filter((l) => /cert is expired|nebula exited|run end/.test(l)).join('\n  ')}`);
  await expect(agent.header).toHaveText('本机状态：未开启', { timeout: 10_000 });
  await until('the agent ending and its tun device going', 10_000, () => program.agents().length === 0 && !linkExists(sim.nas.tunDevice));
  // Ended by the controller, and the watch ended after it.
  const after = program.output.slice(program.output.indexOf('nebula cert is expired'));
  expect(after).toContain('run end');
  expect(after.some((line) => line.startsWith('nebula exited'))).toBe(true);
});

test('the NAS going away mid-session: the check fails and retries; back again, it succeeds', async ({ page, program, sim }) => {
  test.setTimeout(150_000);
  await openConsole(page, program, sim, 'Kilnpod K2');
  const agent = agentCard(page);
  await agent.start.click();
  await expect(agent.check).toHaveText('检查成功', { timeout: 30_000 });

  await sim.control('nas/stop');
  // "检查失败" shows for only 200 ms before the retry, too short to be polled for: the page records
  // every text the check button shows.
  await page.evaluate(() => {
    const button = document.querySelector('[data-test="agent-card"] [data-test="check"]')!;
    const seen: string[] = ((window as unknown as { checkTexts: string[] }).checkTexts = []);
    new MutationObserver(() => {
      const text = button.textContent?.trim() ?? '';
      if (seen.at(-1) !== text) seen.push(text);
    }).observe(button, { subtree: true, childList: true, characterData: true });
  });
  const checkTexts = () => page.evaluate(() => (window as unknown as { checkTexts: string[] }).checkTexts.join(' → '));
  await agent.check.click();
  // Each probe waits up to 10 s; a failed one is followed by the next by itself.
  await expect.poll(checkTexts, { timeout: 40_000 }).toContain('检查中... → 检查失败 → 检查中... → 检查失败');
  await expect(agent.header).toHaveText('本机状态：运行中');

  await sim.control('nas/start');
  await expect(agent.check).toHaveText('检查成功', { timeout: 60_000 });
  // And a press of the check button passes at once over the renewed tunnel.
  await agent.check.click();
  await expect(agent.check).toHaveText('检查成功', { timeout: 15_000 });
  await expect(agent.card).toContainText(`当前链路：${sim.nas.hostIp}:`);
});
