// The page-wide message and dialog services (usable outside any component).
import { flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { dialog, message, showPersistentError } from '@/ui/services'

const shown = () => [...document.querySelectorAll('.n-message')]
const anyLeft = () => document.querySelector('.n-message, .n-dialog') !== null

// A message leaves through a transition that runs on animation frames and timers. Letting it finish on
// the clock that started it keeps it out of the next test: a leave begun on fake timers and finished
// on real ones would go at a moment that depends on the machine's load.
afterEach(async () => {
  message.destroyAll()
  dialog.destroyAll()
  for (let round = 0; round < 50 && anyLeft(); round++) {
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(100)
    else await new Promise((resolve) => setTimeout(resolve, 20))
  }
  vi.useRealTimers()
  expect(anyLeft(), 'a message or dialog outlived its test').toBe(false)
})

describe('page-wide services', () => {
  it('a plain message has no close button and goes after 3000 ms', async () => {
    vi.useFakeTimers()
    message.success('已发送')
    await flushPromises()
    expect(shown().map((m) => m.textContent)).toEqual(['已发送'])
    expect(document.querySelector('.n-message__close')).toBeNull()

    await vi.advanceTimersByTimeAsync(2900)
    expect(shown()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(shown()).toHaveLength(0)
  })

  it('a persistent error message stays, with a close button, until closed', async () => {
    vi.useFakeTimers()
    showPersistentError('response error')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(shown().map((m) => m.textContent)).toEqual(['response error'])
    expect(document.querySelector('.n-message__close')).not.toBeNull()
  })

  it('a closable warning calls onAfterLeave once it has gone, after 3000 ms', async () => {
    vi.useFakeTimers()
    const gone = vi.fn()
    message.warning('登录已过期，请重新登录', { closable: true, duration: 3000, onAfterLeave: gone })
    await vi.advanceTimersByTimeAsync(2900)
    expect(gone).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1000)
    expect(gone).toHaveBeenCalledTimes(1)
    expect(shown()).toHaveLength(0)
  })

  it('... or as soon as the user closes it', async () => {
    vi.useFakeTimers()
    const gone = vi.fn()
    message.warning('登录已过期，请重新登录', { closable: true, duration: 3000, onAfterLeave: gone })
    await flushPromises()
    expect(shown()).toHaveLength(1)
    shown()[0]!.querySelector<HTMLElement>('.n-message__close')!.click()
    await vi.advanceTimersByTimeAsync(100)
    expect(gone).toHaveBeenCalledTimes(1)
    expect(shown()).toHaveLength(0)
  })

  it('dialogs use the rounded-corner override', async () => {
    dialog.warning({ title: '提示', content: '内容', positiveText: '确定' })
    await flushPromises()
    const box = document.querySelector<HTMLElement>('.n-dialog')
    expect(box?.textContent).toContain('内容')
    expect(box?.getAttribute('style')).toContain('--n-border-radius: 10px')
  })
})
