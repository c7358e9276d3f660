import { createPinia, type Pinia } from 'pinia'
import { createPersistedState } from 'pinia-plugin-persistedstate'
import { quietLocalStorage } from './persistence'

export { useMemberStore, storedMemberToken, type MemberRecord } from './member'
export { useDeviceStore, isKilnpod, type DeviceRecord } from './device'
export { useLoadingStore } from './loading'

/** A page's store registry, with persistence to local storage installed. */
export function createStores(): Pinia {
  return createPinia().use(createPersistedState({ storage: quietLocalStorage }))
}
