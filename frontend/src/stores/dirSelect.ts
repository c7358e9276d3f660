import { defineStore } from 'pinia'
import path from 'path-browserify'
import { computed, ref } from 'vue'
import { deviceGet, devicePost } from '@/api/device'
import { waitForTask } from '@/api/task'
import { useLoadingStore } from './loading'
import { usePreferenceStore } from './preference'

/** One folder row of the picker; files never become entries. */
export interface FolderEntry {
  name: string
  path: string
  is_dir: boolean
  ext?: string
  size?: number
  modified_time?: number
}

/** One step of the breadcrumb from a root down to the shown folder. */
export interface Crumb {
  path: string
  name: string
}

/** The breadcrumb after entering `folder`: a fresh root, a step back up, or one step down. */
export function nextBreadcrumb(paths: readonly Crumb[], folder: string, rootName?: string): Crumb[] {
  if (rootName !== undefined) return [{ path: folder, name: rootName }]
  const known = paths.findIndex((crumb) => crumb.path === folder)
  if (known >= 0) return paths.slice(0, known + 1)
  return [...paths, { path: folder, name: path.basename(folder) }]
}

/** Folder browsing of the picker. Lives as long as the page, so a reopened picker shows where it was. */
export const useDirSelectStore = defineStore('dirSelect', () => {
  const loading = useLoadingStore()
  const preference = usePreferenceStore()

  const list = ref<FolderEntry[]>([])
  const paths = ref<Crumb[]>([])
  const lastPath = computed<Crumb | undefined>(() => paths.value[paths.value.length - 1])

  // Only the folder entered last may change what is shown: replies can overtake each other.
  let entering = 0

  /** Lists `folder` and makes it the current one; a failed or odd reply changes nothing. */
  async function entryDir(folder: string, rootName?: string): Promise<void> {
    const mine = ++entering
    loading.start()
    try {
      const data = await deviceGet<unknown>('/filemanager/get', {
        params: { src: folder, by: preference.orderField, asc: preference.ascending ? 'true' : 'false' },
      })
      if (mine !== entering || !Array.isArray(data)) return
      list.value = (data as FolderEntry[]).filter((entry) => entry?.is_dir === true)
      paths.value = nextBreadcrumb(paths.value, folder, rootName)
    } catch {
      // The device client has shown the failure.
    } finally {
      loading.end()
    }
  }

  async function backDir(): Promise<void> {
    if (paths.value.length < 2) return
    await entryDir(paths.value[paths.value.length - 2].path)
  }

  async function refreshDir(): Promise<void> {
    if (lastPath.value) await entryDir(lastPath.value.path)
  }

  /** Creates `name` in the current folder and waits for the NAS to finish; rejects on failure. */
  async function newDir(name: string): Promise<void> {
    const current = lastPath.value
    if (!current) return
    const taskId = await devicePost<unknown>('/filemanager/new', { src: path.normalize(path.join(current.path, name)) })
    await waitForTask(taskId)
    void refreshDir()
  }

  return { list, paths, lastPath, entryDir, backDir, refreshDir, newDir }
})
