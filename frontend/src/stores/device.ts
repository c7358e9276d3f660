import { defineStore } from 'pinia'
import { ref } from 'vue'
import { persistMembers } from './persistence'

/** The chosen NAS, members in the order in which they are stored. */
export interface DeviceRecord {
  id: unknown
  deviceUid: unknown
  mac: string
  name: string
  /** The device token: sent as the header `token` to the NAS. */
  token: string
  /** The model label; its first word is the device type. */
  product: string
  /** The relay address of the NAS's device service. */
  frpUrl: string
  lanUrl: string
  host: unknown
  isOwner: boolean
  isOnline: boolean
}

export const useDeviceStore = defineStore(
  'device',
  () => {
    /** The NAS's overlay IP, learned by the console; never stored. */
    const vnetIp = ref('')
    const device = ref<DeviceRecord>()

    function set(record: DeviceRecord) {
      device.value = record
    }

    return { vnetIp, device, set }
  },
  { persist: persistMembers('device') },
)

/** Screens, dialogs and the router differ for Kilnpod models; this is the one test for it. */
export function isKilnpod(record: { product?: unknown } | undefined): boolean {
  return typeof record?.product === 'string' && record.product.startsWith('Kilnpod')
}
