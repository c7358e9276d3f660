// The build's first-view step: renders the pages' first views (src/pages/firstViews.ts) to HTML in
// Node, with a server-side build of the same sources, and writes each into its page's "#app" with the
// component library's styles in the head. The page's own placeholder stays in a template beside it,
// for a page that decides before its scripts run that it shows something else (login.html).
import { randomBytes } from 'node:crypto'
import { rm } from 'node:fs/promises'
import { basename, join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { build, type Plugin, type ResolvedConfig } from 'vite'
import type { RenderedView } from './src/pages/firstViews'

const entry = 'src/pages/firstViews.ts'
const appElement = /<div id="app">(.*)<\/div>\n/
const moduleScript = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/
const modulePreload = /\s*<link rel="modulepreload" crossorigin href="[^"]+">/g

// WebKit runs a page's module scripts before it draws its first frame, so the page's script starts
// from here, after the frame that shows the first view (at once when the window is hidden, where no
// frame comes; a second after at the latest). The preloads go: they would compile the page's script
// before that frame too.
function startAfterFirstFrame(src: string): string {
  return `<script>
      ;(function () {
        var started = false
        function start() {
          if (started) return
          started = true
          import(${JSON.stringify(src)})
        }
        if (document.visibilityState === 'hidden') return start()
        requestAnimationFrame(function () {
          setTimeout(start)
        })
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
    html.slice(0, stylesAt) + view.styles + html.slice(stylesAt, app.index) + body + html.slice(app.index + app[0].length)
  const script = moduleScript.exec(withView)
  if (!script) throw new Error(`first views: ${page}.html has no module script`)
  return withView
    .replace(script[0], '')
    .replace(modulePreload, '')
    .replace('</body>', `  ${startAfterFirstFrame(script[1])}\n  </body>`)
}

// One server-side build for all pages, into a folder of this run's own under node_modules (where
// Node finds the libraries that the build leaves out), loaded, rendered, removed.
async function renderAll(config: ResolvedConfig): Promise<Map<string, RenderedView>> {
  const outDir = join(config.root, 'node_modules', `.first-views-${process.pid}-${randomBytes(4).toString('hex')}`)
  try {
    await build({
      configFile: config.configFile,
      mode: config.mode,
      logLevel: 'warn',
      build: {
        ssr: entry,
        outDir,
        emptyOutDir: true,
        minify: false,
        copyPublicDir: false,
        rollupOptions: { output: { entryFileNames: 'firstViews.mjs' } },
      },
    })
    const rendering: typeof import('./src/pages/firstViews') = await import(
      pathToFileURL(join(outDir, 'firstViews.mjs')).href
    )
    const views = new Map<string, RenderedView>()
    for (const [page, root] of Object.entries(rendering.firstViews)) {
      views.set(page, await rendering.renderFirstView(root))
    }
    return views
  } finally {
    await rm(outDir, { recursive: true, force: true })
  }
}

export function firstViewPlugin(): Plugin {
  let config: ResolvedConfig
  let views: Promise<Map<string, RenderedView>> | undefined
  return {
    name: 'orvantis-first-views',
    // The client build only; the server-side build above runs this configuration too.
    apply: (userConfig, env) => env.command === 'build' && !userConfig.build?.ssr,
    configResolved(resolved) {
      config = resolved
    },
    transformIndexHtml: {
      order: 'post',
      async handler(html, context) {
        const page = basename(context.filename, '.html')
        views ??= renderAll(config)
        const view = (await views).get(page)
        return view ? withFirstView(html, view, page) : html
      },
    },
  }
}
