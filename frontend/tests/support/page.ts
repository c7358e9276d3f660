// Watches what a client shows and where it would send the page, without leaving the test page.
import { vi } from 'vitest'
import { page } from '@/navigation'
import { message } from '@/ui/services'

export function watchPage() {
  const error = vi.spyOn(message, 'error').mockImplementation(() => undefined as never)
  const warning = vi.spyOn(message, 'warning').mockImplementation(() => undefined as never)
  const go = vi.spyOn(page, 'go').mockImplementation(() => {})
  return {
    /** Texts of the error messages shown, with their settings. */
    errors: () => error.mock.calls.map(([text, options]) => ({ text, ...options })),
    warnings: () => warning.mock.calls,
    /** Where the page went, in order. */
    visits: () => go.mock.calls.map(([path]) => path),
  }
}

/** Puts the test page at `path` of its origin (the clients look at the current path). */
export function openPageAt(path: string) {
  window.history.replaceState(null, '', path)
}
