import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

/** Order field and direction of folder listings. */
export type ListOrder = [field: string, direction: string]

export const defaultListOrder: ListOrder = ['modified', 'asc']

const storageKey = 'preference'

/** The stored "preference" object; a missing, unreadable or malformed value reads as an empty one. */
function readStored(): Record<string, unknown> {
  try {
    const stored: unknown = JSON.parse(window.localStorage.getItem(storageKey) || 'null')
    if (typeof stored === 'object' && stored !== null && !Array.isArray(stored))
      return stored as Record<string, unknown>
  } catch {
    // fall through to the defaults
  }
  return {}
}

/** The folder lists' order, read once. Nothing in this program writes it, so the defaults apply. */
function readListOrder(stored: Record<string, unknown>): ListOrder {
  const order = stored.listOrder
  if (Array.isArray(order) && typeof order[0] === 'string' && typeof order[1] === 'string') {
    return [order[0], order[1]]
  }
  return [...defaultListOrder]
}

/** Whether the console restores a broken connection by itself: on unless switched off. */
function readAutoRecover(stored: Record<string, unknown>): boolean {
  return stored.autoRecover !== false
}

export const usePreferenceStore = defineStore('preference', () => {
  const stored = readStored()
  const listOrder = ref<ListOrder>(readListOrder(stored))
  const orderField = computed(() => listOrder.value[0])
  const ascending = computed(() => listOrder.value[1] === 'asc')
  const autoRecover = ref(readAutoRecover(stored))

  /**
   * Switches the console's self-healing and remembers it. Only that member is written: whatever else
   * the stored object holds (the list order) stays as it was.
   */
  function setAutoRecover(on: boolean): void {
    autoRecover.value = on
    try {
      window.localStorage.setItem(storageKey, JSON.stringify({ ...readStored(), autoRecover: on }))
    } catch {
      // a full or forbidden storage: the switch holds for this page's life
    }
  }

  return { listOrder, orderField, ascending, autoRecover, setAutoRecover }
})
