// A page's application taking over the first view that the build rendered into "#app" (see
// firstViews.ts), or mounting afresh where the page shows something else.
import { createApp, createSSRApp, type Component, type Plugin } from 'vue'

/** Set by the build on "#app" while it holds the pre-rendered first view; removed once taken over. */
export const firstViewMark = 'data-first-view'

type Field = HTMLInputElement | HTMLTextAreaElement

interface Typed {
  field: Field
  value: string
  /** Where the caret and selection were, in the focused field. */
  selection?: [number | null, number | null]
}

// Hydration sets every field back to the value it was rendered with; what the user typed before it
// is read here first and typed again afterwards.
function typedInto(container: Element, focused: Element | null): Typed[] {
  const fields = container.querySelectorAll<Field>('input, textarea')
  return Array.from(fields, (field): Typed => {
    const typed: Typed = { field, value: field.value }
    if (field === focused) typed.selection = [field.selectionStart, field.selectionEnd]
    return typed
  }).filter(({ value }) => value !== '')
}

// Through the field's own input event, so the component's model and its rules see it as typed input.
function typeAgain(typed: Typed[]): void {
  for (const { field, value, selection } of typed) {
    if (!field.isConnected || field.value === value) continue
    field.value = value
    field.dispatchEvent(new Event('input', { bubbles: true }))
    if (selection) field.setSelectionRange(selection[0], selection[1])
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
    const focused = document.activeElement
    const typed = typedInto(container, focused)
    app.mount(container)
    typeAgain(typed)
    focusAgain(container, focused)
  } else {
    app.mount(container)
  }
  container.removeAttribute(firstViewMark)
}
