// What the folder picker offers and hands back, apart from how it is drawn.
import type { Crumb, FolderEntry } from '@/stores/dirSelect'
import type { ExternalDevice } from '@/stores/extdev'

/** What the picker hands to its caller. */
export interface Selection {
  path: string
  name: string
}

/** One tab of the picker: a root to browse from. */
export interface PickerRoot {
  path: string
  name: string
}

/** The personal folder, the one root of every model but Kilnpod. */
export const personalRoot: PickerRoot = { path: '/storage1/my', name: '我的文件' }

/** Kilnpod models browse their external devices; every other model the personal folder. */
export function pickerRoots(kilnpod: boolean, devices: readonly ExternalDevice[]): PickerRoot[] {
  return kilnpod ? devices.map(({ path, name }) => ({ path, name })) : [personalRoot]
}

/** The breadcrumb's names, each behind a "/": /我的文件/photos, or /USB1 at a root. */
export function breadcrumbName(paths: readonly Crumb[]): string {
  return paths.map((crumb) => `/${crumb.name}`).join('')
}

/** What confirm hands back: the picked row in first-level mode, the shown folder in browse mode. */
export function pickerSelection(
  firstDir: boolean,
  picked: FolderEntry | undefined,
  paths: readonly Crumb[],
): Selection | undefined {
  if (firstDir) return picked ? { path: picked.path, name: picked.name } : undefined
  const current = paths[paths.length - 1]
  return current ? { path: current.path, name: breadcrumbName(paths) } : undefined
}
