import { createDiscreteApi } from 'naive-ui'
import { messageDuration, uiConfig } from './theme'

// Page-wide services, usable from any script of the page (the HTTP clients too), not only from
// components inside `UiProvider`. Created once, when a page first imports this module.
const services = createDiscreteApi(['message', 'dialog'], {
  configProviderProps: uiConfig,
  messageProviderProps: { duration: messageDuration },
})

export const message = services.message
export const dialog = services.dialog

/** An error message that stays, with a close button, until the user closes it. */
export function showPersistentError(text: string) {
  return message.error(text, { closable: true, duration: 0 })
}
