// The NAS's file system as the folder picker sees it: an in-memory tree, never the real disk.
import path from 'node:path/posix'

interface Node {
  name: string
  isDir: boolean
  size: number
  modified: number
  children: Map<string, Node>
}

export interface Entry {
  name: string
  ext: string
  size: number
  is_dir: boolean
  path: string
  modified_time: number
}

export type SortField = 'modified' | 'name' | 'size'

/** An absolute, normalised path, or undefined for anything else (relative paths, NUL bytes). */
export function cleanPath(value: unknown): string | undefined {
  if (typeof value !== 'string' || !value.startsWith('/') || value.includes('\0')) return undefined
  const normal = path.normalize(value)
  return normal.length > 1 && normal.endsWith('/') ? normal.slice(0, -1) : normal
}

export class FolderTree {
  private readonly root: Node

  constructor(private clock: number) {
    this.root = { name: '', isDir: true, size: 0, modified: clock, children: new Map() }
  }

  private find(p: string): Node | undefined {
    let node: Node | undefined = this.root
    for (const part of p.split('/').filter(Boolean)) {
      node = node?.children.get(part)
      if (!node) return undefined
    }
    return node
  }

  isFolder(p: string): boolean {
    return this.find(p)?.isDir === true
  }

  exists(p: string): boolean {
    return this.find(p) !== undefined
  }

  /** Creates the folder and every missing folder above it. */
  addFolder(p: string, modified = ++this.clock): void {
    let node = this.root
    for (const part of p.split('/').filter(Boolean)) {
      let child = node.children.get(part)
      if (!child) {
        child = { name: part, isDir: true, size: 0, modified, children: new Map() }
        node.children.set(part, child)
      }
      node = child
    }
  }

  addFile(p: string, modified: number, size: number): void {
    this.addFolder(path.dirname(p), modified)
    const parent = this.find(path.dirname(p))!
    const name = path.basename(p)
    parent.children.set(name, { name, isDir: false, size, modified, children: new Map() })
  }

  /** The entries directly inside a folder, ordered by the field asked for. */
  list(folder: string, by: SortField, ascending: boolean): Entry[] | undefined {
    const node = this.find(folder)
    if (!node?.isDir) return undefined
    const key = (n: Node) => (by === 'name' ? n.name : by === 'size' ? n.size : n.modified)
    const entries = [...node.children.values()].sort((a, b) => {
      const ka = key(a),
        kb = key(b)
      const order = ka < kb ? -1 : ka > kb ? 1 : a.name < b.name ? -1 : a.name > b.name ? 1 : 0
      return ascending ? order : -order
    })
    return entries.map((n) => ({
      name: n.name,
      ext: n.isDir ? '' : path.extname(n.name).replace(/^\./, ''),
      size: n.size,
      is_dir: n.isDir,
      path: path.join(folder, n.name),
      modified_time: n.modified,
    }))
  }
}
