// The demo data set: one account and the NAS devices bound to it, each with the state its device
// service starts from.
import { FolderTree } from './folders.ts'

export interface Credentials {
  mobile: string
  email: string
  password: string
  smsCode: string
  /** A member token that is valid from the start, so tests can skip the sign-in screen. */
  memberToken: string
}

export const defaultCredentials: Credentials = {
  mobile: '13800138000',
  email: 'demo@orvantis.test',
  password: 'Demo2024',
  smsCode: '123456',
  memberToken: 'demo-member-token',
}

export interface Member {
  id: number
  mobile: string
  email: string
  nickname: string
  avatar: string
}

export const demoMember: Member = {
  id: 10001,
  mobile: defaultCredentials.mobile,
  email: defaultCredentials.email,
  nickname: '演示用户',
  avatar: '',
}

export interface ShareSpace {
  name: string
  path: string
  type: number
}

/** Samba settings of Kilnpod models: named shares and the private-folder password. */
export interface KilnpodSamba {
  kind: 'kilnpod'
  name: string
  password: string
  spaces: ShareSpace[]
  nt1Status: number
}

/** Samba settings of the other models: a personal share and the public space. */
export interface PlainSamba {
  kind: 'plain'
  netbiosName: string
  status: number
  share_status: number
  space: string
  share_space: string
  username: string
  password: string
}

export interface ExternalDevice {
  name: string
  path: string
  total_size: number
  used_size: number
}

export interface Device {
  id: number
  deviceUid: string
  mac: string
  name: string
  /** The model label (`label` in the cloud's device list, `product` in the page's record). */
  label: string
  isOwner: boolean
  isOnline: boolean
  lanIp: string
  /** Kilnpod models get their device token with the list; the others through the token request. */
  listToken: string
  samba: KilnpodSamba | PlainSamba
  extdevs: ExternalDevice[]
  folders: FolderTree
}

export const isKilnpod = (label: string) => label.startsWith('Kilnpod')

const gib = 1024 ** 3

function folderTree(withExternal: boolean): FolderTree {
  const tree = new FolderTree(1_718_000_000)
  tree.addFolder('/storage1/my/photos', 1_718_100_000)
  tree.addFolder('/storage1/my/photos/2023', 1_718_100_100)
  tree.addFolder('/storage1/my/photos/2024', 1_718_100_200)
  tree.addFolder('/storage1/my/documents', 1_718_050_000)
  tree.addFolder('/storage1/my/备份', 1_718_200_000)
  tree.addFolder('/storage1/my/Photo-Backup_2024', 1_718_150_000)
  tree.addFile('/storage1/my/readme.txt', 1_718_000_500, 1_024)
  tree.addFile('/storage1/my/photos/cat.jpg', 1_718_100_050, 2_400_000)
  tree.addFolder('/storage1/public/movies', 1_718_300_000)
  if (withExternal) {
    tree.addFolder('/mnt/usb1/DCIM', 1_718_400_000)
    tree.addFolder('/mnt/usb1/Photo-Backup_2024', 1_718_400_100)
    tree.addFile('/mnt/usb1/notes.md', 1_718_400_200, 300)
    tree.addFolder('/mnt/usb2/电影', 1_718_500_000)
    tree.addFolder('/mnt/usb2/音乐', 1_718_500_100)
  }
  return tree
}

function kilnpodSamba(): KilnpodSamba {
  return {
    kind: 'kilnpod',
    name: 'Kilnpod-Home',
    password: 'Nas2024pass1',
    spaces: [
      { name: 'photos', path: '/storage1/my/photos', type: 1 },
      { name: 'public', path: '/storage1/public', type: 2 },
    ],
    nt1Status: 0,
  }
}

function plainSamba(netbiosName: string): PlainSamba {
  return {
    kind: 'plain',
    netbiosName,
    status: 0,
    share_status: 0,
    space: '',
    share_space: '',
    username: '',
    password: '',
  }
}

const externalDevices: ExternalDevice[] = [
  { name: 'USB1', path: '/mnt/usb1', total_size: 64 * gib, used_size: 12 * gib },
  { name: '移动硬盘 1', path: '/mnt/usb2', total_size: 1024 * gib, used_size: 300 * gib },
]

/** A fresh copy of the demo devices, in the order the cloud lists them. */
export function demoDevices(): Device[] {
  const device = (n: number, label: string, name: string, flags: { isOwner: boolean; isOnline: boolean }): Device => {
    const kilnpod = isKilnpod(label)
    const hex = n.toString(16).padStart(2, '0')
    return {
      id: 2000 + n,
      deviceUid: `orv-${hex}${label.split(' ')[0].toLowerCase()}`,
      mac: `9C:2F:4E:10:00:${hex.toUpperCase()}`,
      name,
      label,
      ...flags,
      lanIp: `192.168.50.${10 + n}`,
      listToken: kilnpod ? `kilnpod-device-token-${hex}` : `stale-list-token-${hex}`,
      samba: kilnpod ? kilnpodSamba() : plainSamba(name.replace(/\s+/g, '-')),
      extdevs: kilnpod ? structuredClone(externalDevices) : [],
      folders: folderTree(kilnpod),
    }
  }
  return [
    device(1, 'Kilnpod K2', '客厅 NAS', { isOwner: true, isOnline: true }),
    device(2, 'T7', '书房 T7', { isOwner: true, isOnline: true }),
    device(3, 'T7 Plus', '工作室 NAS', { isOwner: true, isOnline: true }),
    device(4, 'T6', '朋友的 NAS', { isOwner: false, isOnline: true }),
    device(5, 'T8 Pro', '新款 T8', { isOwner: true, isOnline: true }),
    device(6, 'Kilnpod K1', '办公室 NAS', { isOwner: true, isOnline: false }),
  ]
}
