// A page's application taking over the first view that the build rendered into "#app" (see
// firstViews.ts), or mounting afresh where the page shows something else.
import { createApp, createSSRApp, type Component, type Plugin } from 'vue'

/** Set by the build on "#app" while it holds the pre-rendered first view; removed once taken over. */
export const firstViewMark = 'data-first-view'

interface Typed {
  field: HTMLInputElement | HTMLTextAreaElement
  value: string
}

// Hydration sets every field back to the value it was rendered with; what the user typed before it
// is read here first and typed again afterwards.
function typedInto(container: Element): Typed[] {
  const fields = container.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>('input, textarea')
  return Array.from(fields, (field) => ({ field, value: field.value })).filter(({ value }) => value !== '')
}

// Through the field's own input event, so the component's model and its rules see it as typed input.
function typeAgain(typed: Typed[], focused: Element | null): void {
  for (const { field, value } of typed) {
    if (!field.isConnected || field.value === value) continue
    const caret = field === focused ? [field.selectionStart, field.selectionEnd] : undefined
    field.value = value
    field.dispatchEvent(new Event('input', { bubbles: true }))
    if (caret) field.setSelectionRange(caret[0], caret[1])
  }
}

// The component learns of a focus given before it listened (it draws the focused field apart).
function focusAgain(container: Element, focused: Element | null): void {
  const field = focused instanceof HTMLInputElement || focused instanceof HTMLTextAreaElement ? focused : null
  if (field && container.contains(field)) field.dispatchEvent(new FocusEvent('focus'))
}

/**
 * Starts `root` with `plugins` on "#app". When the element holds the pre-rendered first view and
 * `firstViewApplies` (the page would render that same view now), the application hydrates it and
 * keeps what was typed meanwhile; otherwise it mounts afresh, replacing whatever the element holds.
 */
export function startPage(
  root: Component,
  plugins: Plugin[],
  firstViewApplies: boolean,
  container: Element = document.getElementById('app') as Element,
): void {
  const hydrate = firstViewApplies && container.hasAttribute(firstViewMark)
  const app = hydrate ? createSSRApp(root) : createApp(root)
  for (const plugin of plugins) app.use(plugin)
  if (hydrate) {
    const typed = typedInto(container)
    const focused = document.activeElement
    app.mount(container)
    typeAgain(typed, focused)
    focusAgain(container, focused)
  } else {
    app.mount(container)
  }
  container.removeAttribute(firstViewMark)
}
