import type { DeviceRecord } from '@/stores'

/** The chosen NAS of the console's tests: an owned, online Kilnpod; `changes` alter single fields. */
export function kilnpodRecord(changes: Partial<DeviceRecord> = {}): DeviceRecord {
  return {
    id: 1,
    deviceUid: 'uid',
    mac: '9C:2F:4E:10:00:01',
    name: '客厅',
    token: 'd',
    product: 'Kilnpod K2',
    frpUrl: 'http://relay',
    lanUrl: 'http://192.168.50.11',
    host: '',
    isOwner: true,
    isOnline: true,
    ...changes,
  }
}
