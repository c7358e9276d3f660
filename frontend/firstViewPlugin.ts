// The build's first-view step: renders the pages' first views (src/pages/firstViews.ts) to HTML in
// Node, with a server-side build of the same sources, and writes each into its built page
// (firstViewHtml.ts).
import { randomBytes } from 'node:crypto'
import { rm } from 'node:fs/promises'
import { basename, join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { build, type Plugin, type ResolvedConfig } from 'vite'
import { withFirstView } from './firstViewHtml'
import type { RenderedView } from './src/pages/firstViews'

const entry = 'src/pages/firstViews.ts'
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
