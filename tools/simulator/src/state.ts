// Everything the simulated services remember between requests, and what a reset brings back.
import { randomBytes } from 'node:crypto'
import { type Credentials, type Device, demoDevices, demoMember, isKilnpod } from './demo.ts'

export interface Settings {
  /** How many status queries report a folder-creation task as still running before it ends. */
  taskPolls: number
  /** nebula-cert duration of issued host certificates ("30s", "24h"); the CA's remaining life when empty. */
  certDuration: string
  /** What the NAS reports as the tunnel's current remote; the caller's own address when empty. */
  currentRemote: string
  /** Issue host certificates that have already expired when the download answers. */
  certExpired: boolean
  /**
   * Seconds between the issued agent's checks of a quiet tunnel (it closes a dead one after about three
   * times that); 0 leaves Nebula's own timers, which take about half a minute.
   */
  tunnelCheckSeconds: number
}

export const defaultSettings: Settings = {
  taskPolls: 3,
  certDuration: '',
  currentRemote: '',
  certExpired: false,
  tunnelCheckSeconds: 0,
}

const durationPattern = /^((\d+(\.\d+)?)(ns|us|µs|ms|s|m|h))+$/

/** Why `value` is not a valid (partial) set of settings, or undefined when it is. */
export function validateSettings(value: unknown): string | undefined {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return 'settings must be an object'
  const s = value as Record<string, unknown>
  for (const key of Object.keys(s)) if (!(key in defaultSettings)) return `unknown setting "${key}"`
  if (
    s.taskPolls !== undefined &&
    !(Number.isInteger(s.taskPolls) && (s.taskPolls as number) >= 0 && (s.taskPolls as number) <= 100)
  ) {
    return 'taskPolls must be an integer 0..100'
  }
  if (
    s.certDuration !== undefined &&
    !(s.certDuration === '' || (typeof s.certDuration === 'string' && durationPattern.test(s.certDuration)))
  ) {
    return 'certDuration must be a duration such as "30s" or "24h", or empty'
  }
  if (s.currentRemote !== undefined && !(typeof s.currentRemote === 'string' && s.currentRemote.length <= 200)) {
    return 'currentRemote must be a short text'
  }
  if (s.certExpired !== undefined && typeof s.certExpired !== 'boolean') return 'certExpired must be true or false'
  if (
    s.tunnelCheckSeconds !== undefined &&
    !(
      Number.isInteger(s.tunnelCheckSeconds) &&
      (s.tunnelCheckSeconds as number) >= 0 &&
      (s.tunnelCheckSeconds as number) <= 60
    )
  ) {
    return 'tunnelCheckSeconds must be an integer 0..60'
  }
  return undefined
}

export interface FolderTask {
  deviceUid: string
  folder: string
  pollsLeft: number
  errs: string[]
  done: boolean
}

export class SimState {
  devices: Device[] = []
  /** Member tokens that are signed in. */
  sessions = new Set<string>()
  /** Device token → the device it opens. */
  deviceTokens = new Map<string, string>()
  tasks = new Map<number, FolderTask>()
  nextTaskId = 1
  smsOutbox: { mobile: string; event: number; code: string; time: string }[] = []
  settings: Settings = { ...defaultSettings }

  constructor(
    readonly credentials: Credentials,
    private readonly initialSettings: Settings,
  ) {
    this.reset()
  }

  readonly member = { ...demoMember }

  reset(): void {
    this.member.mobile = this.credentials.mobile
    this.member.email = this.credentials.email
    this.devices = demoDevices()
    this.sessions = new Set([this.credentials.memberToken])
    this.deviceTokens = new Map(
      this.devices.filter((d) => isKilnpod(d.label)).map((d) => [d.listToken, d.deviceUid] as const),
    )
    this.tasks.clear()
    this.nextTaskId = 1
    this.smsOutbox = []
    this.settings = { ...this.initialSettings }
  }

  newMemberToken(): string {
    const token = randomBytes(24).toString('hex')
    this.sessions.add(token)
    return token
  }

  /** A new device token for a non-Kilnpod device; earlier ones stay valid. */
  newDeviceToken(device: Device): string {
    const token = `dt-${randomBytes(16).toString('hex')}`
    this.deviceTokens.set(token, device.deviceUid)
    return token
  }

  deviceByUid(uid: string): Device | undefined {
    return this.devices.find((d) => d.deviceUid === uid)
  }

  deviceByMac(mac: unknown): Device | undefined {
    return typeof mac === 'string' ? this.devices.find((d) => d.mac.toLowerCase() === mac.toLowerCase()) : undefined
  }

  /** What a test sees of the devices' state (the folder trees are left out). */
  snapshot(): unknown {
    return {
      devices: this.devices.map(({ folders: _folders, ...rest }) => rest),
      smsOutbox: this.smsOutbox,
      tasks: Object.fromEntries(this.tasks),
      settings: this.settings,
      sessions: this.sessions.size,
    }
  }
}
