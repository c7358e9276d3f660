// The first view written into a built page (see firstViewPlugin.ts): the markup in a marked "#app",
// the page's own placeholder in a template beside it, the component library's styles in the head, and
// the page's script started after the first paint.
import type { RenderedView } from './src/pages/firstViews'

const appElement = /<div id="app">(.*)<\/div>\n/
const moduleScript = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/
const modulePreload = /\s*<link rel="modulepreload" crossorigin href="[^"]+">/g

// WebKit runs a page's module scripts before it draws its first frame, wherever they stand, so the
// page's script starts from here once the first view has been painted (the first contentful paint,
// which no test clock holds back): at once when the view has been replaced (login.html's spinner is
// no content) or there is no paint timing, and a second after at the latest. In a hidden window no
// paint comes: there it starts after the load event, which a script fetched before it would hold
// back (and with it the window, which is shown when its first page has loaded). The preloads go:
// they would compile the script before that paint too.
function startAfterFirstPaint(src: string): string {
  return `<script>
      ;(function () {
        var started = false
        function start() {
          if (started) return
          started = true
          import(${JSON.stringify(src)})
        }
        var app = document.getElementById('app')
        var types = typeof PerformanceObserver === 'function' && PerformanceObserver.supportedEntryTypes
        if (!app.hasAttribute('data-first-view')) return start()
        if (document.visibilityState === 'hidden') {
          if (document.readyState === 'complete') return start()
          return addEventListener('load', function () {
            setTimeout(start)
          })
        }
        if (!types || types.indexOf('paint') < 0) return start()
        new PerformanceObserver(function (list) {
          if (list.getEntriesByName('first-contentful-paint').length) start()
        }).observe({ type: 'paint', buffered: true })
        setTimeout(start, 1000)
      })()
    </script>`
}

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
  const script = moduleScript.exec(withView)
  if (!script) throw new Error(`first views: ${page}.html has no module script`)
  return withView
    .replace(script[0], '')
    .replace(modulePreload, '')
    .replace('</body>', () => `  ${startAfterFirstPaint(script[1])}\n  </body>`)
}
