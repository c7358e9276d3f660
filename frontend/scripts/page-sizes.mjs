// Prints the gzipped size of what each built page loads: its scripts (entry and preloaded chunks),
// its style sheets, and the chunks it loads later on demand. Run after `npm run build`, or name the
// pages a host build made: npm run sizes -- ../build/linux/backend/webhost/pages
import { readFileSync, readdirSync } from 'node:fs'
import { resolve } from 'node:path'
import { pathToFileURL } from 'node:url'
import { gzipSync } from 'node:zlib'

const dist = process.argv[2] ? pathToFileURL(`${resolve(process.argv[2])}/`) : new URL('../dist/', import.meta.url)
const gz = (file) => gzipSync(readFileSync(new URL(file, dist)), { level: 9 }).length
const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`

// Static imports of a chunk, followed transitively (Vite also preloads them from the HTML).
function staticImports(file, seen = new Set()) {
  if (seen.has(file)) return seen
  seen.add(file)
  const text = readFileSync(new URL(file, dist), 'utf8')
  for (const [, dep] of text.matchAll(/(?:^|[;\s])import\s*(?:[\w${},\s*]+from\s*)?["']\.\/([\w.-]+\.js)["']/g)) {
    staticImports(`assets/${dep}`, seen)
  }
  return seen
}
function lazyImports(file) {
  const text = readFileSync(new URL(file, dist), 'utf8')
  return [...text.matchAll(/import\(["']\.\/([\w.-]+\.js)["']\)/g)].map(([, dep]) => `assets/${dep}`)
}

const rows = []
for (const page of readdirSync(dist)
  .filter((f) => f.endsWith('.html'))
  .sort()) {
  const html = readFileSync(new URL(page, dist), 'utf8')
  const refs = (re) => [...html.matchAll(re)].map(([, href]) => href.replace(/^\//, ''))
  const entries = refs(/<script type="module"[^>]*src="([^"]+)"/g)
  const scripts = new Set(entries.flatMap((e) => [...staticImports(e)]))
  const styles = refs(/<link rel="stylesheet"[^>]*href="([^"]+)"/g)
  const lazy = new Set([...scripts].flatMap(lazyImports).filter((f) => !scripts.has(f)))
  const sum = (files) => [...files].reduce((n, f) => n + gz(f), 0)
  rows.push([page, kb(sum(scripts)), kb(sum(styles)), lazy.size ? `${kb(sum(lazy))} (${lazy.size} chunks)` : '-'])
}
console.log('page | scripts (gzip) | styles (gzip) | loaded on demand (gzip)')
for (const row of rows) console.log(row.join(' | '))
