// The certificate line: how long the certificate that Start read stays valid, moving on with the
// status poll.
import { computed, ref } from 'vue'
import type { NebulaCertificateDetails } from '@/bridge'
import { certificateLife } from '@/views/console/certificateLife'

export function useCertificateLine() {
  const certificateNotAfter = ref('')
  /** Time for the certificate's remaining life; moves on with each poll. */
  const now = ref(Date.now())

  const certificate = computed(() => certificateLife(certificateNotAfter.value, now.value))

  /** A new start: no certificate until it has been read. */
  function forget(): void {
    certificateNotAfter.value = ''
  }

  /** The certificate as GetCert gave it. */
  function learn(cert: NebulaCertificateDetails | undefined): void {
    certificateNotAfter.value = typeof cert?.NotAfter === 'string' ? cert.NotAfter : ''
    now.value = Date.now()
  }

  function tick(): void {
    now.value = Date.now()
  }

  return { certificate, forget, learn, tick }
}
