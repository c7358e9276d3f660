// Page-side view of the host objects that the host binds before the index page's scripts run.
// Only the console page has them; the other pages never touch window.go.

/** One network adapter of this PC. */
export interface InterfaceInfo {
  name: string
  ip: string
  mac: string
}

/** The overlay certificate's details as the host reports them (keys are the host's field names). */
export interface NebulaCertificateDetails {
  Name: string
  Ips: string[]
  Subnets: string[]
  Groups: string[]
  NotBefore: string
  NotAfter: string
  PublicKey: string
  IsCA: boolean
  Issuer: string
}

/**
 * Why the last agent run ended: "none" (no run has ended yet), "stopped" (Stop, or the program
 * closing), "expired" (its certificate had expired), "output" (its output ended while it ran),
 * "exited" (by itself; `detail` is "exit status N" or "signal: <name>"), "failed" (it could not start;
 * `detail` is the error line).
 */
export interface AgentExit {
  reason: 'none' | 'stopped' | 'expired' | 'output' | 'exited' | 'failed'
  detail: string
}

/** `window.go.main.App`. Rejections carry the host's error text as a plain string. */
export interface AppHost {
  GetInterfaces(): Promise<InterfaceInfo[]>
  /** Only `\\host` or `\\host\share`; anything else is refused. */
  OpenFile(path: string): Promise<null>
  /**
   * Opens a TCP connection to `host` (an IP address) and `port` within `timeoutMs` (1 to 60000):
   * resolves with the milliseconds it took, rejects with the reason.
   */
  ProbeTcp(host: string, port: number, timeoutMs: number): Promise<number>
  /**
   * Writes the diagnostics file (with `pageReport`, what the console knows) into the program's folder,
   * shows that folder in the file manager, and resolves with the file's path.
   */
  SaveDiagnostics(pageReport: string): Promise<string>
  /**
   * What the tray icon shows: `state`, the device named in its tooltip while connected, whether its
   * menu offers "停止" (`running`) rather than "启动", and which of its items apply now. Nothing where the
   * host has no tray (the browser host).
   */
  SetTray(
    state: TrayIconState,
    deviceName: string,
    running: boolean,
    startStopEnabled: boolean,
    openShareEnabled: boolean,
  ): Promise<null>
  /** Whether minimising the window hides it, leaving the tray icon to bring it back. */
  SetMinimiseToTray(on: boolean): Promise<null>
  /**
   * A notification by its name; the host shows it only while the window is hidden or not in front,
   * and at most once a minute for the same one.
   */
  Notify(name: TrayNotification): Promise<null>
}

/** The tray icon's three pictures. */
export type TrayIconState = 'connected' | 'working' | 'disconnected'

/**
 * The tray's notifications by name: "连接已中断，正在自动恢复…", "连接已恢复", "证书将在 1 天内到期",
 * "证书已过期，连接已停止。" (the host holds the texts).
 */
export type TrayNotification = 'connectionLost' | 'connectionRestored' | 'certificateEndsSoon' | 'certificateExpired'

/** `window.go.service.Nebula`: the overlay agent controller. */
export interface NebulaHost {
  DownloadConfig(deviceType: string, deviceId: string): Promise<null>
  GetCert(): Promise<NebulaCertificateDetails>
  /** Starts the agent; resolves about two seconds later. */
  GoRun(): Promise<null>
  SetToken(token: string): Promise<null>
  /** 1 while the agent runs, 0 otherwise. */
  Status(): Promise<number>
  Stop(): Promise<null>
  IsExpired(): Promise<boolean>
  /** Why the last agent run ended. */
  LastExit(): Promise<AgentExit>
  Ping(target: string): Promise<boolean>
  Run(): Promise<null>
}

/**
 * The host's events, for what the page cannot see itself: the PC woke from sleep ("power.resumed",
 * no data), an interface or address of the PC appeared or went ("network.changed", no data), the
 * agent lost a peer whose tunnel had been up: its handshakes time out, or it found the tunnel dead
 * ("agent.peerLost", `PeerLost`).
 */
export const hostEventNames = {
  powerResumed: 'power.resumed',
  networkChanged: 'network.changed',
  peerLost: 'agent.peerLost',
} as const

/** The data of "agent.peerLost": the peer's overlay address. */
export interface PeerLost {
  vpnIp: string
}

/**
 * `window.go.events`: the host's events. `on` calls `handler` with each event's data until the
 * returned function is called.
 */
export interface HostEvents {
  on(name: string, handler: (data: unknown) => void): () => void
}

/**
 * Every bound method with its number of arguments, as the host's registry lists them
 * (host-methods.json, which the host's own tests check against the registry). The type makes the
 * compiler hold it to the interfaces above: a method added, removed or given another parameter list
 * on either side fails the build.
 */
type MethodTable = {
  [K in keyof AppHost & string as `main.App.${K}`]: Parameters<AppHost[K]>['length']
} & {
  [K in keyof NebulaHost & string as `service.Nebula.${K}`]: Parameters<NebulaHost[K]>['length']
}
export const hostMethods = {
  'main.App.GetInterfaces': 0,
  'main.App.Notify': 1,
  'main.App.OpenFile': 1,
  'main.App.ProbeTcp': 3,
  'main.App.SaveDiagnostics': 1,
  'main.App.SetMinimiseToTray': 1,
  'main.App.SetTray': 5,
  'service.Nebula.DownloadConfig': 2,
  'service.Nebula.GetCert': 0,
  'service.Nebula.GoRun': 0,
  'service.Nebula.IsExpired': 0,
  'service.Nebula.LastExit': 0,
  'service.Nebula.Ping': 1,
  'service.Nebula.Run': 0,
  'service.Nebula.SetToken': 1,
  'service.Nebula.Status': 0,
  'service.Nebula.Stop': 0,
} as const satisfies MethodTable

declare global {
  interface Window {
    go: {
      main: { App: AppHost }
      service: { Nebula: NebulaHost }
      events: HostEvents
    }
  }
}

/** The host's `App` object; read at call time because the host may bind it late in tests. */
export function appHost(): AppHost {
  return window.go.main.App
}

/** The host's `Nebula` object. */
export function nebulaHost(): NebulaHost {
  return window.go.service.Nebula
}
