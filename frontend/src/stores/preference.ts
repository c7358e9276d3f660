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

/**
 * Writes one local setting into the stored object. Only that member is written: whatever else the
 * stored object holds (the list order, the other switches) stays as it was.
 */
function writeStored(key: string, value: unknown): void {
  try {
    window.localStorage.setItem(storageKey, JSON.stringify({ ...readStored(), [key]: value }))
  } catch {
    // a full or forbidden storage: the setting holds for this page's life
  }
}

/** The folder lists' order, read once. Nothing in this program writes it, so the defaults apply. */
function readListOrder(stored: Record<string, unknown>): ListOrder {
  const order = stored.listOrder
  if (Array.isArray(order) && typeof order[0] === 'string' && typeof order[1] === 'string') {
    return [order[0], order[1]]
  }
  return [...defaultListOrder]
}

export const usePreferenceStore = defineStore('preference', () => {
  const stored = readStored()
  const listOrder = ref<ListOrder>(readListOrder(stored))
  const orderField = computed(() => listOrder.value[0])
  const ascending = computed(() => listOrder.value[1] === 'asc')

  /** "自动恢复连接": the console restores a broken connection by itself. On unless switched off. */
  const autoRecover = ref(stored.autoRecover !== false)
  function setAutoRecover(on: boolean): void {
    autoRecover.value = on
    writeStored('autoRecover', on)
  }

  /** "最小化到系统托盘": minimising hides the window into the tray. Off unless switched on. */
  const minimiseToTray = ref(stored.minimiseToTray === true)
  function setMinimiseToTray(on: boolean): void {
    minimiseToTray.value = on
    writeStored('minimiseToTray', on)
  }

  return { listOrder, orderField, ascending, autoRecover, setAutoRecover, minimiseToTray, setMinimiseToTray }
})
