// Whether the NAS's shares answer: its SMB service probed over the overlay after a successful check,
// at most once a minute, and the line the console shows for it.
import { computed, ref, type Ref } from 'vue'
import { appHost } from '@/bridge'
import { rejectionText } from '@/api/failure'
import { useDeviceStore } from '@/stores'
import type { SmbResult } from '@/views/console/diagnostics'
import { smbProbeTimeoutMs, smbRecheckMs } from './timers'

/** The NAS's SMB service. */
export const smbPort = 445

/** The SMB line: reachable with its time, or not, with where to look unless the model has no samba settings. */
export function smbText(result: SmbResult, product: string): string {
  if (result.reachable) return `SMB 服务：可访问（${result.ms} ms）`
  return product === 'T7' ? 'SMB 服务：无响应' : 'SMB 服务：无响应，请在「打开 samba 设置」中确认已开启共享'
}

export function useSmbCheck(overlayIp: Readonly<Ref<string>>) {
  const deviceStore = useDeviceStore()

  const smb = ref<SmbResult>()
  // A result that arrives after the tunnel it measured has gone is dropped.
  let stops = 0
  /** When the SMB service was last asked (performance.now()), for the once-a-minute rule. */
  let smbAskedAt: number | undefined

  /** Whether the NAS's SMB service takes a connection over the overlay; at most once a minute. */
  function askSmb(): void {
    const asked = performance.now()
    if (smbAskedAt !== undefined && asked - smbAskedAt < smbRecheckMs) return
    smbAskedAt = asked
    const tunnel = stops
    const ip = overlayIp.value
    const settle = (result: Omit<SmbResult, 'at'>) => {
      if (tunnel === stops) smb.value = { ...result, at: Date.now() }
    }
    Promise.resolve()
      .then(() => appHost().ProbeTcp(ip, smbPort, smbProbeTimeoutMs))
      .then(
        (ms) => settle({ reachable: true, ms: Math.round(Number(ms)) }),
        (failure) => settle({ reachable: false, reason: rejectionText(failure) }),
      )
  }

  /** The agent does not run: no result holds, and the next check asks again. */
  function forget(): void {
    smb.value = undefined
    smbAskedAt = undefined
  }

  /** The agent has stopped: answers still on their way belong to a tunnel that has gone. */
  function tunnelEnded(): void {
    stops++
  }

  const smbLine = computed(() => (smb.value ? smbText(smb.value, deviceStore.device?.product ?? '') : ''))

  return { smb, smbLine, askSmb, forget, tunnelEnded }
}
