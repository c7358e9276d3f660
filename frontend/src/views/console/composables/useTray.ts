// The tray icon while the console is shown: its picture, tooltip and menu follow the console's state;
// its menu's Start, Stop and open-share run the console's own steps; notifications when the connection
// or the certificate changes; minimising into the tray as the local setting says.
import { computed, watch, type Ref } from 'vue'
import { appHost, type TrayNotification } from '@/bridge'
import { useDeviceStore } from '@/stores'
import { usePreferenceStore } from '@/stores/preference'
import type { CertificateLife } from '@/views/console/certificateLife'
import { consoleTrayView, trayNotifications, type Healing, type NotifiedState } from '@/views/console/tray'

export interface TrayInputs {
  agentStatus: Readonly<Ref<number>>
  checkText: Readonly<Ref<string>>
  overlayIp: Readonly<Ref<string>>
  starting: Readonly<Ref<boolean>>
  certificate: Readonly<Ref<CertificateLife | undefined>>
  stoppedForExpiry: Readonly<Ref<boolean>>
  /** The self-healing connection's phase, where there is one. */
  healing?: Readonly<Ref<Healing>>
  start: () => void
  stop: () => void
  openAccess: () => void
}

export function useTray(inputs: TrayInputs) {
  const deviceStore = useDeviceStore()
  const preference = usePreferenceStore()

  const view = computed(() =>
    consoleTrayView({
      agentStatus: inputs.agentStatus.value,
      checkText: inputs.checkText.value,
      overlayIp: inputs.overlayIp.value,
      starting: inputs.starting.value,
      healing: inputs.healing?.value,
    }),
  )
  const deviceName = computed(() => deviceStore.device?.name ?? '')

  const quietly = (call: () => Promise<unknown>) =>
    void Promise.resolve()
      .then(call)
      .catch(() => {})

  function notify(name: TrayNotification): void {
    quietly(() => appHost().Notify(name))
  }

  /** Starts showing the console's state in the tray; once per page load, with the console's mount. */
  function mount(): void {
    watch(
      [view, deviceName],
      ([shown, name]) =>
        quietly(() =>
          appHost().SetTray(shown.state, name, shown.running, shown.startStopEnabled, shown.openShareEnabled),
        ),
      { immediate: true },
    )
    watch(
      () => preference.minimiseToTray,
      (on) => quietly(() => appHost().SetMinimiseToTray(on)),
      { immediate: true },
    )
    const notified = computed<NotifiedState>(() => ({
      healing: inputs.healing?.value,
      certificate: inputs.certificate.value,
      stoppedForExpiry: inputs.stoppedForExpiry.value,
    }))
    watch(notified, (after, before) => {
      for (const name of trayNotifications(before, after)) notify(name)
    })

    // The menu's items do what the buttons do; the host offers each only while it applies, and the
    // console's own guards stand.
    const events = window.go?.events
    if (!events) return
    events.on('tray.start', () => {
      if (view.value.startStopEnabled && !view.value.running) inputs.start()
    })
    events.on('tray.stop', () => {
      if (view.value.startStopEnabled && view.value.running) inputs.stop()
    })
    events.on('tray.openShare', () => inputs.openAccess())
  }

  return { trayView: view, mount }
}
