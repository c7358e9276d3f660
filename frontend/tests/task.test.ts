// Waiting for a folder task: one-second polls while it runs, the first error text when it fails.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { waitForTask } from '@/api/task'
import { watchPage } from './support/page'

const http = vi.hoisted(() => ({ deviceGet: vi.fn() }))
vi.mock('@/api/device', async (original) => ({ ...(await original<object>()), deviceGet: http.deviceGet }))

beforeEach(() => {
  vi.useFakeTimers()
  http.deviceGet.mockReset()
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

/** Settles `promise` while advancing fake time; returns how it ended and after how many ms. */
async function settle(promise: Promise<unknown>) {
  const outcome = promise.then(
    () => 'resolved',
    (reason: unknown) => ({ rejected: reason }),
  )
  let elapsed = 0
  let result: unknown
  void outcome.then((r) => (result = r))
  for (let step = 0; step < 100 && result === undefined; step++) {
    await vi.advanceTimersByTimeAsync(100)
    elapsed += 100
  }
  return { result, elapsed }
}

describe('task wait', () => {
  it('polls every second while the status is 0, then succeeds without errs', async () => {
    const page = watchPage()
    http.deviceGet
      .mockResolvedValueOnce({ status: 0 })
      .mockResolvedValueOnce({ status: 0 })
      .mockResolvedValueOnce({ status: 0 })
      .mockResolvedValueOnce({ status: 1 })
    const { result, elapsed } = await settle(waitForTask(17))
    expect(result).toBe('resolved')
    expect(elapsed).toBeGreaterThanOrEqual(3000)
    expect(elapsed).toBeLessThan(3200)
    expect(http.deviceGet.mock.calls.map(([path]) => path)).toEqual(Array(4).fill('/filemanager/task/status?id=17'))
    expect(page.errors()).toEqual([])
  })

  it.each([
    [
      { status: 2, errs: ['文件夹已存在', '第二个'] },
      { rejected: '文件夹已存在' },
      [{ text: '文件夹已存在', closable: true, duration: 0 }],
    ],
    [{ status: 2, errs: [] }, 'resolved', []],
    [{ status: 1 }, 'resolved', []],
    [undefined, 'resolved', []],
  ])('an ended task %j: %j', async (reply, expected, errors) => {
    const page = watchPage()
    http.deviceGet.mockResolvedValueOnce(reply)
    const { result } = await settle(waitForTask('t-1'))
    expect(result).toEqual(expected)
    expect(page.errors()).toEqual(errors)
  })

  it('a failed status query fails the wait and shows nothing more', async () => {
    const page = watchPage()
    http.deviceGet.mockResolvedValueOnce({ status: 0 }).mockRejectedValueOnce('设备忙')
    const { result, elapsed } = await settle(waitForTask(3))
    expect(result).toEqual({ rejected: '设备忙' })
    expect(elapsed).toBeGreaterThanOrEqual(1000)
    expect(page.errors()).toEqual([])
  })
})
