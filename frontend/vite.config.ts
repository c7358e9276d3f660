import { fileURLToPath, URL } from 'node:url'
import vue from '@vitejs/plugin-vue'
import { loadEnv } from 'vite'
import { defineConfig } from 'vitest/config'
import { firstViewPlugin } from './firstViewPlugin'

const pages = ['index', 'login', 'connect', 'logout']

// The cloud origin is shared with the host; a value with a path or another scheme would send every
// request somewhere unexpected, so the build refuses it.
function checkCloudOrigin(value: string | undefined): void {
  let url: URL | undefined
  try {
    url = value ? new URL(value) : undefined
  } catch {
    url = undefined
  }
  const ok = url && /^https?:$/.test(url.protocol) && url.origin === value
  if (!ok) {
    throw new Error(`VITE_CLOUD_ORIGIN must be an http(s) origin without path or trailing slash, got "${value ?? ''}"`)
  }
}

export default defineConfig(({ mode }) => {
  checkCloudOrigin(loadEnv(mode, process.cwd(), 'VITE_').VITE_CLOUD_ORIGIN)
  return {
    plugins: [vue(), firstViewPlugin()],
    // Every component here, and in the libraries the pages use, is written with setup(): Vue's
    // options API (data, methods, lifecycle options) can stay out of the bundle.
    define: { __VUE_OPTIONS_API__: 'false' },
    resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
    build: {
      // WebView2 94 is the oldest runtime the program accepts; WebKitGTK 4.1 on Debian 12 is newer.
      target: ['chrome94', 'edge94', 'safari15'],
      // Both engines load module preloads themselves.
      modulePreload: { polyfill: false },
      minify: 'terser',
      terserOptions: { compress: { passes: 2 } },
      rollupOptions: {
        input: Object.fromEntries(pages.map((p) => [p, fileURLToPath(new URL(`./${p}.html`, import.meta.url))])),
      },
    },
    test: {
      environment: 'jsdom',
      include: ['tests/**/*.test.ts'],
      // Loopback servers and real timers: give slow CI machines room without letting a hang go on.
      testTimeout: 15000,
    },
  }
})
