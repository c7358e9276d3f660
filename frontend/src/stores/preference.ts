import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

/** Order field and direction of folder listings. */
export type ListOrder = [field: string, direction: string]

export const defaultListOrder: ListOrder = ['modified', 'asc']

/**
 * The stored "preference" object, read once. Nothing in this program writes it, so a missing,
 * unreadable or malformed value simply leaves the defaults.
 */
function readListOrder(): ListOrder {
  try {
    const stored: unknown = JSON.parse(window.localStorage.getItem('preference') || 'null')
    const order = (stored as { listOrder?: unknown } | null)?.listOrder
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
  return { listOrder, orderField, ascending }
})
