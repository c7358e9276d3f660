import type { PersistedStateOptions, Serializer, StorageLike } from 'pinia-plugin-persistedstate'

/**
 * Local storage with every failure swallowed: a full or forbidden storage must not break a page,
 * which then simply goes on with the store's state in memory.
 */
export const quietLocalStorage: StorageLike = {
  getItem(key) {
    try {
      return window.localStorage.getItem(key)
    } catch {
      return null
    }
  },
  setItem(key, value) {
    try {
      window.localStorage.setItem(key, value)
    } catch {
      // ignored on purpose
    }
  },
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/**
 * Compact JSON of the persisted members only. Reading keeps just those members, leaves out the
 * ones that are null, and ignores a stored value that is not a JSON object, so that whatever lies
 * in storage can never add foreign members (or array indexes) to a store's state.
 */
function membersSerializer(members: readonly string[]): Serializer {
  return {
    serialize: (state) => JSON.stringify(state),
    deserialize: (text) => {
      const stored: unknown = JSON.parse(text)
      const kept: Record<string, unknown> = {}
      if (!isPlainObject(stored)) return kept
      for (const member of members) {
        if (stored[member] !== undefined && stored[member] !== null) kept[member] = stored[member]
      }
      return kept
    },
  }
}

/** Persistence options for a store that keeps `members` of its state under its id. */
export function persistMembers(...members: string[]): PersistedStateOptions {
  return { paths: members, serializer: membersSerializer(members) }
}

/**
 * What a store kept under `key` with `members` takes back from local storage when it starts, read
 * without the store (before any application exists); an empty object when nothing usable is stored.
 */
export function storedMembers(key: string, ...members: string[]): Record<string, unknown> {
  const text = quietLocalStorage.getItem(key)
  if (!text) return {}
  try {
    return membersSerializer(members).deserialize(text)
  } catch {
    return {}
  }
}
