import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

/** Order field and direction of folder listings. */
export type ListOrder = [field: string, direction: string]

export const defaultListOrder: ListOrder = ['modified', 'asc']

const storageKey = 'preference'

/** The stored "preference" object; a missing, unreadable or malformed value reads as empty. */
function readStored(): Record<string, unknown> {
  try {
    const stored: unknown = JSON.parse(window.localStorage.getItem(storageKey) || 'null')
    if (typeof stored === 'object' && stored !== null && !Array.isArray(stored))
      return stored as Record<string, unknown>
  } catch {
    // read as empty
  }
  return {}
}

/** Writes one local setting into the stored object, keeping what else it holds. */
function writeStored(key: string, value: unknown): void {
  try {
    window.localStorage.setItem(storageKey, JSON.stringify({ ...readStored(), [key]: value }))
  } catch {
    // storage full or refused: the setting lasts for this page's life
  }
}

/** The listing order, read once; a missing or malformed value leaves the default. */
function readListOrder(): ListOrder {
  try {
    const order = readStored().listOrder
    if (Array.isArray(order) && typeof order[0] === 'string' && typeof order[1] === 'string') {
      return [order[0], order[1]]
    }
  } catch {
    // fall through to the defaults
  }
  return [...defaultListOrder]
}

export const usePreferenceStore = defineStore('preference', () => {
  const listOrder = ref<ListOrder>(readListOrder())
  const orderField = computed(() => listOrder.value[0])
  const ascending = computed(() => listOrder.value[1] === 'asc')
  /** "最小化到系统托盘": minimising hides the window into the tray. Off unless switched on. */
  const minimiseToTray = ref(readStored().minimiseToTray === true)
  function setMinimiseToTray(on: boolean): void {
    minimiseToTray.value = on
    writeStored('minimiseToTray', on)
  }
  return { listOrder, orderField, ascending, minimiseToTray, setMinimiseToTray }
})
