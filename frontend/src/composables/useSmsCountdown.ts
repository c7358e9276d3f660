import { until, useInterval } from '@vueuse/core'
import { computed } from 'vue'

/** Seconds before another code may be requested. */
export const resendSeconds = 60

/**
 * The resend countdown of the SMS code button. A one-second ticker counts up from 0; when it passes
 * 60 (61 s after the press) it stops and the counter returns to 0. Starting again while it runs
 * restarts the ticker, so the next step comes a second after the latest press.
 */
export function useSmsCountdown() {
  const { counter, reset, pause, resume } = useInterval(1000, { controls: true, immediate: false })

  /** The button's text while counting ("59s" … "0s"); undefined while the button is available. */
  const remainingText = computed(() =>
    counter.value > 0 && counter.value <= resendSeconds ? `${resendSeconds - counter.value}s` : undefined,
  )

  async function start(): Promise<void> {
    reset()
    resume()
    await until(counter).toMatch((n) => n > resendSeconds)
    pause()
    reset()
  }

  return { counter, remainingText, start }
}
