// What the console learns once per page load: this PC's networks, and the NAS's overlay IP once the
// cloud has accepted the member token.
import { ref } from 'vue'
import { appHost, nebulaHost, type InterfaceInfo } from '@/bridge'
import { cloudGet } from '@/api/cloud'
import { deviceGet } from '@/api/device'
import { isGiven } from '@/given'
import { useDeviceStore, useMemberStore } from '@/stores'

export function useAddresses() {
  const member = useMemberStore()
  const deviceStore = useDeviceStore()

  const overlayIp = ref('')
  const networks = ref<InterfaceInfo[]>([])

  /** Runs once per page load: local networks, then the member token check, then the overlay IP. */
  function mount(): void {
    // Inside promise chains, so that a missing host object is a rejection like any other.
    void Promise.resolve()
      .then(() => appHost().GetInterfaces())
      .then((list) => {
        networks.value = Array.isArray(list) ? list : []
      })
      .catch(() => {})

    const token = member.token ?? ''
    void cloudGet('/user/info', { headers: { Authorization: token }, noShowErr: true })
      .then(() => nebulaHost().SetToken(token))
      .then(() => deviceGet<{ ip?: unknown } | undefined>('/vnet/info'))
      .then((info) => {
        if (!isGiven(info?.ip)) return
        overlayIp.value = String(info?.ip)
        deviceStore.vnetIp = overlayIp.value
      })
      .catch(() => {
        // The clients have said what there is to say; nothing is retried before the next load.
      })
  }

  return { overlayIp, networks, mount }
}
