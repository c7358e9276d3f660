// The device picker's rules that do not depend on the screen: the record built from a list element,
// and what each card's button says and allows.
import type { DeviceRecord } from '@/stores'

/** absent, null, false, 0 and '' are false; every other value is true. */
export function toBoolean(value: unknown): boolean {
  return !(value === undefined || value === null || value === false || value === 0 || value === '')
}

/** One element of the cloud's device list, as it may arrive. */
export type DeviceListElement = Record<string, unknown>

/**
 * The device record for one list element, field by field. The element's `label` becomes `product`;
 * an element without a textual label gets an empty product, which no model rule matches.
 */
export function deviceRecordFrom(element: DeviceListElement): DeviceRecord {
  const label = element.label
  return {
    id: element.id,
    deviceUid: element.deviceUid,
    mac: element.mac as string,
    name: element.name as string,
    token: element.token as string,
    product: label === undefined || label === null ? '' : String(label),
    frpUrl: element.frpUrl as string,
    lanUrl: '',
    host: element.host,
    isOwner: toBoolean(element.isOwner),
    isOnline: toBoolean(element.isOnline),
  }
}

/** The records of a list payload, in its order; none when the payload has no list. */
export function deviceRecordsFrom(payload: unknown): DeviceRecord[] {
  const list = (payload as { list?: unknown } | null | undefined)?.list
  if (!Array.isArray(list)) return []
  return list.map((element) => deviceRecordFrom(typeof element === 'object' && element !== null ? element : {}))
}

export interface CardButton {
  text: '暂不支持' | '连接设备' | '设备离线'
  disabled: boolean
}

/** T8 models are not supported yet, whatever their state; of the others only online ones connect. */
export function cardButton(record: Pick<DeviceRecord, 'product' | 'isOnline'>): CardButton {
  if (record.product.startsWith('T8')) return { text: '暂不支持', disabled: true }
  if (record.isOnline) return { text: '连接设备', disabled: false }
  return { text: '设备离线', disabled: true }
}

/** Failures of the list request that mean the member token is no longer good. */
export function signsOut(failure: unknown): boolean {
  const code = (failure as { code?: unknown } | null | undefined)?.code
  return code === 61 || code === -1
}
