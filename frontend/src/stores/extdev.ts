import { defineStore } from 'pinia'
import { ref } from 'vue'
import { deviceGet } from '@/api/device'

/** An external storage device of a Kilnpod NAS: one root of the folder picker. */
export interface ExternalDevice {
  name: string
  path: string
  total_size: number
  used_size: number
}

export const useExtdevStore = defineStore('extdev', () => {
  const list = ref<ExternalDevice[]>([])

  /** Fetches the devices; rejects (the client has shown why) and keeps the old list on failure. */
  async function get(): Promise<void> {
    const data = await deviceGet<unknown>('/extdev/list')
    list.value = Array.isArray(data) ? (data as ExternalDevice[]) : []
  }

  return { list, get }
})
