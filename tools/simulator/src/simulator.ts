// The simulator: three loopback listeners (cloud service, device relay, NAS overlay address) over one
// shared state, with the control API for tests (control.ts) under "/__sim" on the cloud listener.
import type http from 'node:http'
import { setTimeout as sleep } from 'node:timers/promises'
import { type Credentials, defaultCredentials, isKilnpod } from './demo.ts'
import { handleCloud } from './cloud.ts'
import { type ControlTarget, handleControl } from './control.ts'
import { type DeviceRequest, handleDevice, handleOverlay } from './device.ts'
import {
  BodyError,
  type Listener,
  type Reply,
  applyCors,
  hostPort,
  isLoopbackHost,
  jsonReply,
  listen,
  makeOriginCheck,
  parseJsonObject,
  readBody,
  textReply,
  writeReply,
} from './http.ts'
import { NasNode, nasAgentPort, smbPort, smbShare } from './nas_node.ts'
import { type AgentSettings, OverlayPki, defaultNetwork, overlayNetwork } from './overlay_pki.ts'
import { type Service, RequestLog, Scenario, omitMembers, replacesAnswer, ruleReply } from './scenario.ts'
import { type Settings, SimState, defaultSettings, validateSettings } from './state.ts'

export interface Endpoint {
  host?: string
  port?: number
}

export interface SimulatorOptions {
  cloud?: Endpoint
  relay?: Endpoint
  /** Where the NAS's overlay address is served. Absent: 127.0.0.2:80 when root, else 127.0.0.1:18722. */
  overlay?: Endpoint
  nebulaCert?: string
  /** The lighthouse address written into issued configurations (host:port). */
  lighthouse?: string
  tunDevice?: string
  /**
   * A real overlay: the NAS as a real nebula node (the lighthouse) in a network namespace of its own,
   * its device service on its overlay address there. Needs root and /dev/net/tun.
   */
  realOverlay?: { nebula?: string }
  /** Second octet of the overlay network 10.x.0.0/16 (default 86). */
  overlayNetwork?: number
  /** Page origins allowed besides the program's own (orvantis://, *.localhost, loopback). */
  allowOrigins?: string[]
  credentials?: Partial<Credentials>
  settings?: Partial<Settings>
  /** Called with one line per request, when given. */
  logRequest?: (line: string) => void
}

export interface Simulator {
  cloudUrl: string
  relayUrl: string
  /** What "/vnet/info" reports: the host (and port, unless 80) that "http://" + it reaches. */
  overlayIp: string
  overlayUrl: string
  /** Why the overlay listener is not on its preferred address, when it is not. */
  overlayFallback?: string
  /** The NAS node of a real overlay. */
  nas?: NasNode
  /** The tun device name written into issued configurations. */
  tunDevice: string
  credentials: Credentials
  state: SimState
  scenario: Scenario
  requests: RequestLog
  frpUrl(deviceUid: string): string
  reset(): void
  stop(): Promise<void>
}

export const defaultPorts = { cloud: 18720, relay: 18721, overlay: 18722 }

function loopbackOrThrow(host: string, what: string): string {
  if (!isLoopbackHost(host)) throw new Error(`${what} must be a loopback address, not ${host}`)
  return host
}

function flatHeaders(req: http.IncomingMessage): Record<string, string> {
  const out: Record<string, string> = {}
  for (const [name, value] of Object.entries(req.headers)) {
    if (value !== undefined) out[name] = Array.isArray(value) ? value.join(', ') : value
  }
  return out
}

type BindAt = (endpoint: Endpoint | undefined, defaults: { host: string; port: number }) => Promise<Listener>

/**
 * The overlay listener: where it was given (bound there or not at all; port 80 by default when root,
 * which port 80 needs), else 127.0.0.2:80 when root, else 127.0.0.1 on the default overlay port. The
 * reason comes back whenever it is not on its preferred address.
 */
async function bindOverlay(
  given: Endpoint | undefined,
  root: boolean,
  bindAt: BindAt,
): Promise<{ listener: Listener; fallback?: string }> {
  const fallback = { host: '127.0.0.1', port: defaultPorts.overlay }
  if (given?.host !== undefined || given?.port !== undefined) {
    return {
      listener: await bindAt({ host: given.host, port: given.port ?? (root ? 80 : defaultPorts.overlay) }, fallback),
    }
  }
  if (!root) return { listener: await bindAt(undefined, fallback), fallback: 'not root, so no listener on port 80' }
  try {
    return { listener: await bindAt({ host: '127.0.0.2', port: 80 }, fallback) }
  } catch (err) {
    return {
      listener: await bindAt(undefined, fallback),
      fallback: `127.0.0.2:80 is not available (${(err as Error).message})`,
    }
  }
}

export async function startSimulator(options: SimulatorOptions = {}): Promise<Simulator> {
  const credentials = { ...defaultCredentials, ...options.credentials }
  const state = new SimState(credentials, { ...defaultSettings, ...options.settings })
  const settingsError = validateSettings(state.settings)
  if (settingsError) throw new Error(settingsError)
  const scenario = new Scenario()
  const requests = new RequestLog()
  const originAllowed = makeOriginCheck(options.allowOrigins ?? [])
  const stopping = new AbortController()
  const stalled = new Set<http.ServerResponse>()
  const agent: AgentSettings = {
    lighthouse: options.lighthouse ?? '127.0.0.1:4242',
    listenHost: '0.0.0.0',
    listenPort: 0,
    tunDevice: options.tunDevice ?? 'orvnet0',
  }
  if (!/^[A-Za-z0-9_-]{1,15}$/.test(agent.tunDevice))
    throw new Error(`tun device name "${agent.tunDevice}" is not valid`)
  const network = options.overlayNetwork === undefined ? defaultNetwork : overlayNetwork(options.overlayNetwork)
  const pki = await OverlayPki.create(options.nebulaCert ?? 'nebula-cert', network)
  const listeners: Listener[] = []
  let nas: NasNode | undefined
  const removeNasOnExit = () => nas?.disposeSync()

  let cloudUrl = ''
  let relayUrl = ''
  let overlayIp = ''
  let overlayFallback: string | undefined
  const frpUrl = (uid: string) => `${relayUrl}/d/${encodeURIComponent(uid)}`

  // A listener's entry: parses the address once and keeps any failure inside this one request.
  type Handler = (req: http.IncomingMessage, res: http.ServerResponse, url: URL) => Promise<void>
  const safely =
    (handler: Handler): http.RequestListener =>
    (req, res) => {
      let url: URL
      try {
        url = new URL(req.url ?? '/', 'http://sim')
      } catch {
        writeReply(res, textReply('bad request\n', 400))
        return
      }
      handler(req, res, url).catch((err: Error) => {
        console.error(`simulator: ${req.method} ${req.url}: ${err.stack ?? err}`)
        writeReply(res, textReply('internal error\n', 500))
      })
    }

  // One pass of a request through CORS, the log, the scenario and the service's own handler.
  async function serve(
    service: Service,
    req: http.IncomingMessage,
    res: http.ServerResponse,
    url: URL,
    path: string,
    device: string | undefined,
    handler: (body: () => Record<string, unknown>) => Reply | Promise<Reply>,
  ): Promise<void> {
    const preflight = applyCors(req, res, originAllowed)
    const method = req.method ?? 'GET'
    let bodyText = ''
    let reply: Reply | undefined
    try {
      bodyText = await readBody(req)
    } catch (err) {
      reply = err instanceof BodyError ? textReply(`${err.message}\n`, err.status) : textReply('bad request\n', 400)
    }
    let json: unknown
    try {
      json = bodyText ? JSON.parse(bodyText) : undefined
    } catch {
      json = undefined
    }
    const record = requests.add({
      service,
      device,
      method,
      path,
      query: Object.fromEntries(url.searchParams),
      headers: flatHeaders(req),
      body: bodyText,
      ...(json !== undefined && { json }),
    })
    if (preflight) {
      res.writeHead(204)
      res.end()
      record.status = 204
      return
    }
    const rule = reply ? undefined : scenario.take(service, method, path, device)
    if (rule?.delayMs) {
      try {
        await sleep(rule.delayMs, undefined, { signal: stopping.signal })
      } catch {
        return // stopping: the connection is being closed
      }
    }
    if (rule?.stall) {
      stalled.add(res)
      res.on('close', () => stalled.delete(res))
      record.status = 0
      return
    }
    if (!reply) {
      try {
        reply = rule && replacesAnswer(rule) ? ruleReply(rule) : await handler(() => parseJsonObject(bodyText))
        if (rule?.omit) reply = omitMembers(reply, rule.omit)
      } catch (err) {
        if (err instanceof BodyError) {
          reply =
            service === 'cloud'
              ? jsonReply({ code: err.status, data: null, message: err.message }, err.status)
              : jsonReply({ code: err.status, data: null, msg: err.message }, err.status)
        } else {
          console.error(`simulator: ${method} ${path}: ${(err as Error).stack ?? err}`)
          reply = textReply('internal error\n', 500)
        }
      }
    }
    record.status = reply.status
    options.logRequest?.(`${service} ${method} ${url.pathname} → ${reply.status}`)
    writeReply(res, reply)
  }

  async function cloudHandler(req: http.IncomingMessage, res: http.ServerResponse, url: URL): Promise<void> {
    const path = url.pathname
    if (path.startsWith('/__sim/')) return handleControl(controlTarget, req, res, url)
    return serve('cloud', req, res, url, path, undefined, (body) =>
      handleCloud({ state, pki, agent, frpUrl }, { method: req.method ?? 'GET', path, headers: req.headers, body }),
    )
  }

  function deviceRequest(
    req: http.IncomingMessage,
    url: URL,
    path: string,
    body: () => Record<string, unknown>,
  ): DeviceRequest {
    return {
      method: req.method ?? 'GET',
      path,
      query: url.searchParams,
      body,
      remoteAddress: req.socket.remoteAddress ?? '',
    }
  }

  function decoded(text: string): string | undefined {
    try {
      return decodeURIComponent(text)
    } catch {
      return undefined
    }
  }

  async function relayHandler(req: http.IncomingMessage, res: http.ServerResponse, url: URL): Promise<void> {
    const match = /^\/d\/([^/]+)(\/.*)?$/.exec(url.pathname)
    const uid = match ? decoded(match[1]) : undefined
    const path = match?.[2] ?? url.pathname
    return serve('relay', req, res, url, path, uid, (body) => {
      const device = uid === undefined ? undefined : state.deviceByUid(uid)
      if (!device) return textReply('no such device\n', 404)
      if (!device.isOnline) return textReply('device is offline\n', 502)
      const token = req.headers['token']
      if (typeof token !== 'string' || state.deviceTokens.get(token) !== device.deviceUid) {
        return jsonReply({ code: 401, data: null, msg: 'token 无效' }, 401)
      }
      return handleDevice(state, device, deviceRequest(req, url, path, body), () => overlayIp)
    })
  }

  async function overlayHandler(req: http.IncomingMessage, res: http.ServerResponse, url: URL): Promise<void> {
    return serve('overlay', req, res, url, url.pathname, undefined, (body) => {
      // Over the overlay the NAS still wants a device token of its own.
      const token = req.headers['token']
      if (typeof token !== 'string' || !state.deviceTokens.has(token)) {
        return jsonReply({ code: 401, data: null, msg: 'token 无效' }, 401)
      }
      const tunnelReport = nas ? (ip: string) => nas!.printTunnel(ip) : undefined
      return handleOverlay(state, pki, deviceRequest(req, url, url.pathname, body), tunnelReport)
    })
  }

  function reset(): void {
    scenario.clear()
    requests.clear()
    state.reset()
    for (const res of stalled) res.destroy()
    stalled.clear()
  }

  function nasInfo() {
    if (!nas) return undefined
    return {
      ...nas.underlay,
      overlayIp: nas.overlayIp,
      agentRunning: nas.agentRunning,
      tunDevice: agent.tunDevice,
      smb: { running: nas.smbRunning, port: smbPort, share: smbShare },
    }
  }

  function info() {
    return {
      nas: nasInfo(),
      cloud: cloudUrl,
      relay: relayUrl,
      overlayIp,
      overlayUrl: `http://${overlayIp}`,
      demo: {
        mobile: credentials.mobile,
        smsCode: credentials.smsCode,
        email: credentials.email,
        password: credentials.password,
        memberToken: credentials.memberToken,
      },
      devices: state.devices.map((d) => ({
        deviceUid: d.deviceUid,
        mac: d.mac,
        name: d.name,
        product: d.label,
        frpUrl: frpUrl(d.deviceUid),
        isOwner: d.isOwner,
        isOnline: d.isOnline,
        kilnpod: isKilnpod(d.label),
        deviceToken: isKilnpod(d.label) ? d.listToken : undefined,
      })),
    }
  }

  const controlTarget: ControlTarget = { state, scenario, requests, nas: () => nas, info, nasInfo, reset }

  async function bind(
    endpoint: Endpoint | undefined,
    defaults: { host: string; port: number },
    what: string,
    handler: Handler,
  ) {
    const host = loopbackOrThrow(endpoint?.host ?? defaults.host, what)
    const listener = await listen(host, endpoint?.port ?? defaults.port, safely(handler))
    listeners.push(listener)
    return listener
  }

  async function stop(): Promise<void> {
    stopping.abort()
    for (const res of stalled) res.destroy()
    await Promise.all(listeners.map((l) => l.close()))
    await nas?.dispose()
    process.off('exit', removeNasOnExit)
    await pki.dispose()
  }

  try {
    const cloud = await bind(
      options.cloud,
      { host: '127.0.0.1', port: defaultPorts.cloud },
      'the cloud host',
      cloudHandler,
    )
    cloudUrl = `http://${hostPort(cloud.host, cloud.port)}`
    const relay = await bind(
      options.relay,
      { host: '127.0.0.1', port: defaultPorts.relay },
      'the relay host',
      relayHandler,
    )
    relayUrl = `http://${hostPort(relay.host, relay.port)}`

    if (options.realOverlay) {
      process.on('exit', removeNasOnExit)
      nas = await NasNode.create({
        pki,
        handler: safely(overlayHandler),
        nebula: options.realOverlay.nebula,
        log: options.logRequest,
      })
      // Clients find the lighthouse on the NAS's LAN address and report only that network to it, so
      // no agent learns (or tries) any other address of this machine.
      Object.assign(agent, {
        lighthouse: `${nas.underlay.nasIp}:${nasAgentPort}`,
        lighthouseInterval: 10,
        reportOnly: nas.underlay.network,
      })
      overlayIp = nas.overlayIp
    } else {
      const bound = await bindOverlay(options.overlay, process.getuid?.() === 0, (endpoint, fallback) =>
        bind(endpoint, fallback, 'the overlay host', overlayHandler),
      )
      overlayFallback = bound.fallback
      const overlay = bound.listener
      overlayIp =
        overlay.port === 80
          ? overlay.host.includes(':')
            ? `[${overlay.host}]`
            : overlay.host
          : hostPort(overlay.host, overlay.port)
    }

    return {
      cloudUrl,
      relayUrl,
      overlayIp,
      overlayUrl: `http://${overlayIp}`,
      overlayFallback,
      nas,
      credentials,
      state,
      scenario,
      requests,
      frpUrl,
      reset,
      stop,
      tunDevice: agent.tunDevice,
    }
  } catch (err) {
    await stop()
    throw err
  }
}
