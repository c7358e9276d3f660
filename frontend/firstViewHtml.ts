// The first view written into a built page (see firstViewPlugin.ts): the markup in a marked "#app",
// the page's own placeholder in a template beside it, the component library's styles in the head, and
// the page's script at the end of the body.
import type { RenderedView } from './src/pages/firstViews'

const appElement = /<div id="app">(.*)<\/div>\n/
const moduleScript = /\s*<script type="module" crossorigin src="[^"]+"><\/script>/

/** Writes `view` into `html`, the built page; `page` names it in errors. */
export function withFirstView(html: string, view: RenderedView, page: string): string {
  const app = appElement.exec(html)
  if (!app) throw new Error(`first views: ${page}.html has no one-line <div id="app"> element`)
  const head = html.indexOf('</head>')
  // Before the page's own sheets, where the library puts its styles on the client, so the page's
  // rules win over the library's as they do without the first view.
  const firstSheet = html.slice(0, head).search(/<link rel="stylesheet"|<style/)
  const stylesAt = firstSheet >= 0 ? firstSheet : head
  const placeholder = app[1] ? `<template id="app-placeholder">${app[1]}</template>` : ''
  const body = `<div id="app" data-first-view>${view.html}</div>${placeholder}\n`
  const withView =
    html.slice(0, stylesAt) +
    view.styles +
    html.slice(stylesAt, app.index) +
    body +
    html.slice(app.index + app[0].length)
  // WebKit runs a page's module script before its first frame when the script is ready by the end of
  // parsing, as the head's script is (it loads while the body is parsed). Found at the end of the body
  // it loads after the view is parsed, which lets the first frame through; it still runs before the
  // load event, so a loaded page is ready for use.
  const script = moduleScript.exec(withView)
  if (!script) throw new Error(`first views: ${page}.html has no module script`)
  return withView.replace(script[0], '').replace('</body>', () => `  ${script[0].trim()}\n  </body>`)
}
