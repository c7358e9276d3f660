// The certificate line: how long the certificate that Start read stays valid, moving on with the
// status poll.
import { computed, ref } from 'vue'
import type { NebulaCertificateDetails } from '@/bridge'
import { certificateLife, parseHostTime } from '@/views/console/certificateLife'

export function useCertificateLine() {
  const certificateNotAfter = ref('')
  const certificateNotBefore = ref('')
  /** Time for the certificate's remaining life; moves on with each poll. */
  const now = ref(Date.now())

  const certificate = computed(() => certificateLife(certificateNotAfter.value, now.value))
  /** The running certificate's validity in milliseconds since the epoch, where the host's texts read. */
  const validity = computed(() => {
    const notAfter = parseHostTime(certificateNotAfter.value)
    if (notAfter === undefined) return undefined
    return { notBefore: parseHostTime(certificateNotBefore.value), notAfter }
  })

  /** A new start: no certificate until it has been read. */
  function forget(): void {
    certificateNotAfter.value = ''
    certificateNotBefore.value = ''
  }

  /** The certificate as GetCert gave it. */
  function learn(cert: NebulaCertificateDetails | undefined): void {
    certificateNotAfter.value = typeof cert?.NotAfter === 'string' ? cert.NotAfter : ''
    certificateNotBefore.value = typeof cert?.NotBefore === 'string' ? cert.NotBefore : ''
    now.value = Date.now()
  }

  function tick(): void {
    now.value = Date.now()
  }

  return { certificate, validity, forget, learn, tick }
}
