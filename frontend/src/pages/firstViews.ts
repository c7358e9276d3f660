// The pages' first views rendered to HTML at build time (in Node, by the build's first-view plugin in
// firstViewPlugin.ts), so that a page shows its view before its scripts have run; the page's entry
// script then takes the markup over (src/pages/takeOver.ts). Each view is rendered as a first visit
// sees it: no stored records.
import { setup as collectLibraryStyles } from '@css-render/vue3-ssr'
import { createSSRApp, type Component } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { createStores } from '@/stores'
import Connect from '@/views/Connect.vue'
import Login from '@/views/Login.vue'

export interface RenderedView {
  /** The markup of the page's "#app" element. */
  html: string
  /** The component library's style elements that the markup needs, for the page's head. */
  styles: string
}

/** Page name (the HTML file's base name) to the root component that its entry script mounts. */
export const firstViews: Record<string, Component> = { login: Login, connect: Connect }

export async function renderFirstView(root: Component): Promise<RenderedView> {
  const app = createSSRApp(root).use(createStores())
  const { collect } = collectLibraryStyles(app)
  const html = await renderToString(app)
  return { html, styles: collect() }
}
