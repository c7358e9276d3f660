// The console's timings, and the one-second status poll.

/** How often the agent status is asked for. */
export const pollIntervalMs = 1000
/** How long one probe of the NAS over the overlay may take. */
export const probeTimeoutMs = 10000
/** Pause between a failed probe and the next. */
export const probeRetryMs = 200
/** The NAS's SMB service: asked after a successful probe, at most this often. */
export const smbRecheckMs = 60_000
export const smbProbeTimeoutMs = 5000

/** The status poll of one page: `poll` every second once `ensureRunning` has first been called. */
export function useStatusPoll(poll: () => void) {
  // Created once per page, by the first start that gets as far as launching the agent; never
  // cancelled, so it keeps reporting after Stop for as long as the page lives.
  let statusPoll: ReturnType<typeof setInterval> | undefined

  function ensureRunning(): void {
    statusPoll ??= setInterval(poll, pollIntervalMs)
  }

  return { ensureRunning }
}
