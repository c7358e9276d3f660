// Folder browsing: the breadcrumb rules, the Selection handed back, and the dirSelect store against
// a real HTTP server standing in for the NAS.
import { setActivePinia } from 'pinia'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { breadcrumbName, pickerRoots, pickerSelection } from '@/components/folderPicker'
import { createStores, useLoadingStore } from '@/stores'
import { nextBreadcrumb, useDirSelectStore } from '@/stores/dirSelect'
import { useExtdevStore } from '@/stores/extdev'
import { usePreferenceStore } from '@/stores/preference'
import { startLoopback, type Loopback } from './support/loopback'
import { watchPage } from './support/page'

const root = { path: '/storage1/my', name: '我的文件' }
const photos = { path: '/storage1/my/photos', name: 'photos' }
const y2024 = { path: '/storage1/my/photos/2024', name: '2024' }

describe('breadcrumb', () => {
  it.each([
    ['a root starts it again', [root, photos], '/mnt/usb1', 'USB1', [{ path: '/mnt/usb1', name: 'USB1' }]],
    ['a new folder is appended under its last segment', [root], photos.path, undefined, [root, photos]],
    ['a folder on the way cuts what follows', [root, photos, y2024], photos.path, undefined, [root, photos]],
    ['the current folder again keeps it', [root, photos], photos.path, undefined, [root, photos]],
    ['a first folder without a root name', [], '/a/b', undefined, [{ path: '/a/b', name: 'b' }]],
  ])('%s', (_title, paths, folder, rootName, expected) => {
    expect(nextBreadcrumb(paths, folder, rootName)).toEqual(expected)
  })
})

describe('selection', () => {
  const usb = { path: '/mnt/usb1', name: 'USB1' }
  const entry = { name: 'photos', path: '/storage1/my/photos', is_dir: true }
  it.each([
    ['browse mode at a device root', false, undefined, [usb], { path: '/mnt/usb1', name: '/USB1' }],
    ['browse mode two deep', false, entry, [root, photos], { path: photos.path, name: '/我的文件/photos' }],
    ['browse mode without a folder', false, entry, [], undefined],
    ['first-level mode with a picked row', true, entry, [root, photos, y2024], { path: entry.path, name: 'photos' }],
    ['first-level mode without a picked row', true, undefined, [root], undefined],
  ])('%s', (_title, firstDir, picked, paths, expected) => {
    expect(pickerSelection(firstDir, picked, paths)).toEqual(expected)
  })

  it('joins every breadcrumb name behind a slash', () => {
    expect(breadcrumbName([root, photos, y2024])).toBe('/我的文件/photos/2024')
  })

  it('roots: external devices on Kilnpod models, the personal folder elsewhere', () => {
    const devices = [{ name: 'USB1', path: '/mnt/usb1', total_size: 1, used_size: 0 }]
    expect(pickerRoots(true, devices)).toEqual([{ name: 'USB1', path: '/mnt/usb1' }])
    expect(pickerRoots(true, [])).toEqual([])
    expect(pickerRoots(false, devices)).toEqual([root])
  })
})

describe('preference', () => {
  beforeEach(() => {
    window.localStorage.clear()
    setActivePinia(createStores())
  })

  it.each([
    [null, ['modified', 'asc']],
    ['not json', ['modified', 'asc']],
    ['{"listOrder":"name"}', ['modified', 'asc']],
    ['{"listOrder":["name","desc"]}', ['name', 'desc']],
  ])('stored %j gives %j and is never written', (stored, order) => {
    if (stored !== null) window.localStorage.setItem('preference', stored)
    expect(usePreferenceStore().listOrder).toEqual(order)
    expect(window.localStorage.getItem('preference')).toBe(stored)
  })
})

describe('dirSelect and extdev against the NAS', () => {
  let nas: Loopback
  const listing = [
    { name: 'photos', ext: '', size: 0, is_dir: true, path: photos.path, modified_time: 2 },
    { name: 'readme.txt', ext: 'txt', size: 9, is_dir: false, path: '/storage1/my/readme.txt', modified_time: 3 },
    { name: '备份', ext: '', size: 0, is_dir: true, path: '/storage1/my/备份', modified_time: 4 },
  ]

  beforeAll(async () => {
    nas = await startLoopback()
  })
  afterAll(() => nas.close())
  beforeEach(() => {
    nas.requests.length = 0
    window.localStorage.clear()
    window.localStorage.setItem('device', JSON.stringify({ device: { frpUrl: nas.origin, token: 'dev-token' } }))
    setActivePinia(createStores())
  })

  const sent = (path: string) => nas.requests.filter((r) => r.url.startsWith(`/api${path}`))

  it('entering keeps folders in reply order, asks in the preferred order and hides the spinner', async () => {
    window.localStorage.setItem('preference', '{"listOrder":["name","desc"]}')
    nas.answer('/api/filemanager/get', { body: { code: 0, data: listing } })
    const dirs = useDirSelectStore()
    const loading = useLoadingStore()
    const entering = dirs.entryDir(root.path, root.name)
    expect(loading.loading).toBe(true)
    await entering
    expect(loading.loading).toBe(false)
    expect(dirs.list.map((e) => e.name)).toEqual(['photos', '备份'])
    expect(dirs.paths).toEqual([root])
    const [request] = sent('/filemanager/get')
    expect(new URL(request.url, 'http://x').searchParams.toString()).toBe('src=%2Fstorage1%2Fmy&by=name&asc=false')
    expect(request.headers.token).toBe('dev-token')
  })

  it('going down and up moves the breadcrumb; at one entry going up does nothing', async () => {
    nas.answer('/api/filemanager/get', { body: { code: 0, data: [] } })
    const dirs = useDirSelectStore()
    await dirs.entryDir(root.path, root.name)
    await dirs.entryDir(photos.path)
    await dirs.entryDir(y2024.path)
    expect(dirs.paths).toEqual([root, photos, y2024])
    await dirs.backDir()
    expect(dirs.paths).toEqual([root, photos])
    expect(dirs.lastPath).toEqual(photos)
    await dirs.backDir()
    await dirs.backDir()
    expect(dirs.paths).toEqual([root])
    expect(sent('/filemanager/get')).toHaveLength(5)
  })

  it('a reply that arrives after a later one changes nothing: the folder entered last is shown', async () => {
    let release!: () => void
    nas.answer('/api/filemanager/get', {
      body: { code: 0, data: listing },
      hold: new Promise<void>((r) => (release = r)),
    })
    const dirs = useDirSelectStore()
    const slow = dirs.entryDir(root.path, root.name)
    await vi.waitFor(() => expect(sent('/filemanager/get')).toHaveLength(1))
    const usb = { path: '/mnt/usb2', name: '移动硬盘 1' }
    nas.answer('/api/filemanager/get', {
      body: { code: 0, data: [{ ...listing[0], name: '电影', path: '/mnt/usb2/电影' }] },
    })
    await dirs.entryDir(usb.path, usb.name)
    release()
    await slow
    expect(dirs.paths).toEqual([usb])
    expect(dirs.list.map((e) => e.name)).toEqual(['电影'])
    expect(useLoadingStore().loading).toBe(false)
  })

  it.each([
    ['an error reply', { body: { code: 3, msg: '目录不存在' } }, ['目录不存在']],
    ['data that is not a list', { body: { code: 0, data: { list: [] } } }, []],
    ['an HTTP failure', { status: 500, body: 'oops' }, ['Request failed with status code 500']],
  ])('%s leaves the listing and breadcrumb as they were', async (_title, reply, errors) => {
    const page = watchPage()
    nas.answer('/api/filemanager/get', { body: { code: 0, data: listing } })
    const dirs = useDirSelectStore()
    await dirs.entryDir(root.path, root.name)
    nas.answer('/api/filemanager/get', reply)
    await dirs.entryDir(photos.path)
    expect(dirs.paths).toEqual([root])
    expect(dirs.list.map((e) => e.name)).toEqual(['photos', '备份'])
    expect(useLoadingStore().loading).toBe(false)
    expect(page.errors().map((e) => e.text)).toEqual(errors)
  })

  it('a new folder is created at the joined, normalised path, then the folder is listed again', async () => {
    nas.answer('/api/filemanager/get', { body: { code: 0, data: [] } })
    nas.answer('/api/filemanager/new', { body: { code: 0, data: 41 } })
    nas.answer('/api/filemanager/task/status', { body: { code: 0, data: { id: 41, status: 1 } } })
    const dirs = useDirSelectStore()
    await dirs.entryDir(root.path, root.name)
    await dirs.newDir('New')
    await dirs.newDir('./deeper/../Other')
    const created = sent('/filemanager/new').map((r) => JSON.parse(r.body))
    expect(created).toEqual([{ src: '/storage1/my/New' }, { src: '/storage1/my/Other' }])
    expect(sent('/filemanager/task/status').map((r) => r.url)).toEqual([
      '/api/filemanager/task/status?id=41',
      '/api/filemanager/task/status?id=41',
    ])
    await expect.poll(() => sent('/filemanager/get').length).toBe(3)
  })

  it('without a current folder nothing is created or refreshed', async () => {
    const dirs = useDirSelectStore()
    await dirs.newDir('New')
    await dirs.refreshDir()
    expect(nas.requests).toEqual([])
  })

  it('a refused creation rejects and does not refresh', async () => {
    const page = watchPage()
    nas.answer('/api/filemanager/get', { body: { code: 0, data: [] } })
    nas.answer('/api/filemanager/new', { body: { code: 1, msg: '上级目录不存在' } })
    const dirs = useDirSelectStore()
    await dirs.entryDir(root.path, root.name)
    await expect(dirs.newDir('New')).rejects.toBe('上级目录不存在')
    expect(page.errors().map((e) => e.text)).toEqual(['上级目录不存在'])
    expect(sent('/filemanager/get')).toHaveLength(1)
  })

  it('external devices replace the list; a failure keeps the old one and rejects', async () => {
    watchPage()
    const usb = { name: 'USB1', path: '/mnt/usb1', total_size: 1, used_size: 0 }
    const extdev = useExtdevStore()
    nas.answer('/api/extdev/list', { body: { code: 0, data: [usb] } })
    await extdev.get()
    expect(extdev.list).toEqual([usb])
    nas.answer('/api/extdev/list', { body: { code: 2, msg: '忙' } })
    await expect(extdev.get()).rejects.toBe('忙')
    expect(extdev.list).toEqual([usb])
    nas.answer('/api/extdev/list', { body: { code: 0, data: null } })
    await extdev.get()
    expect(extdev.list).toEqual([])
  })
})
