// Opening the NAS's shares in the file manager.
import type { Ref } from 'vue'
import { appHost } from '@/bridge'

export interface ShareAccessInputs {
  overlayIp: Readonly<Ref<string>>
  agentStatus: Readonly<Ref<number>>
  /** Whether the last check found the NAS answering. */
  checked: Readonly<Ref<boolean>>
}

export function useShareAccess({ overlayIp, agentStatus, checked }: ShareAccessInputs) {
  /** Opens the NAS's list of shares, only once it is known to answer over a running agent. */
  function openAccess(): void {
    if (agentStatus.value !== 1 || !checked.value) return
    void Promise.resolve()
      .then(() => appHost().OpenFile(`\\\\${overlayIp.value}`))
      .catch(() => {})
  }

  return { openAccess }
}
