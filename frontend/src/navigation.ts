// Page-to-page navigation rules. Pages change by full page loads; only the console has an
// in-page router.

/** The parts of `window` that the rules use (the real window fits; tests hand in their own). */
export interface PageWindow {
  location: { search: string; href: string; reload(): void }
  history: { replaceState(data: unknown, unused: string, url?: string): void }
  localStorage: Pick<Storage, 'getItem' | 'clear'>
}

/** Leaves the current page. One object so that tests can watch where a page would go. */
export const page = {
  go(path: string): void {
    window.location.href = path
  },
  path(): string {
    return window.location.pathname
  },
  /** Replaces the current history entry's address with `path` (no new entry) and loads it. */
  reloadAt(path: string): void {
    window.history.replaceState(null, '', path)
    window.location.reload()
  },
}

export const loginPage = '/login.html'

function storedText(win: PageWindow, key: string): string | null {
  try {
    return win.localStorage.getItem(key)
  } catch {
    return null
  }
}

/**
 * The console needs a stored account and NAS; without both it sends the user to sign in.
 * Only presence is tested. Returns whether the console may start.
 */
export function passIndexGuard(win: PageWindow = window): boolean {
  if (storedText(win, 'member') && storedText(win, 'device')) return true
  win.location.href = loginPage
  return false
}

/**
 * "/login.html?action=logout" signs out: storage is emptied and the page reloads once under its
 * plain address. Returns whether a reload is under way (the page then starts nothing).
 */
export function applyLogoutQuery(win: PageWindow = window): boolean {
  if (new URLSearchParams(win.location.search).get('action') !== 'logout') return false
  try {
    win.localStorage.clear()
  } catch {
    // storage failures are ignored, as everywhere
  }
  win.history.replaceState(null, '', loginPage)
  win.location.reload()
  return true
}
