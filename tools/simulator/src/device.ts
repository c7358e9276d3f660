// The NAS's device service: the API behind each device's relay address, and the two endpoints the
// NAS answers on its overlay address.
import { type Reply, jsonReply, textReply } from './http.ts'
import type { Device, KilnpodSamba, PlainSamba } from './demo.ts'
import { type SortField, cleanPath } from './folders.ts'
import type { SimState } from './state.ts'
import type { OverlayPki } from './overlay_pki.ts'

export interface DeviceRequest {
  method: string
  /** Path below the device's relay address, e.g. "/api/samba/info". */
  path: string
  query: URLSearchParams
  body: () => Record<string, unknown>
  remoteAddress: string
}

const ok = (data: unknown = null): Reply => jsonReply({ code: 0, data, msg: 'success' })
const fail = (msg: string, code = 1): Reply => jsonReply({ code, data: null, msg })

const passwordRule = /^[0-9a-zA-Z]{8,32}$/
const accountRule = /^[a-zA-Z][0-9a-zA-Z]{0,31}$/
const badNameChars = /[<>:/\\|?*"]/
const personalRoot = '/storage1/my'

type Handler = (state: SimState, device: Device, req: DeviceRequest) => Reply

function withKilnpod(fn: (samba: KilnpodSamba, state: SimState, device: Device, req: DeviceRequest) => Reply): Handler {
  return (state, device, req) =>
    device.samba.kind === 'kilnpod' ? fn(device.samba, state, device, req) : fail('该型号不支持此操作')
}

function withPlain(fn: (samba: PlainSamba, state: SimState, device: Device, req: DeviceRequest) => Reply): Handler {
  return (state, device, req) =>
    device.samba.kind === 'plain' ? fn(device.samba, state, device, req) : fail('该型号不支持此操作')
}

function sambaInfo(device: Device): unknown {
  const samba = device.samba
  if (samba.kind === 'kilnpod') {
    const { name, password, spaces, nt1Status } = samba
    return { name, password, spaces, nt1Status }
  }
  const { netbiosName, status, share_status, space, share_space } = samba
  return { netbiosName, status, share_status, space, share_space }
}

const routes: Record<string, Handler> = {
  'GET /api/sysinfo/': (_state, device) =>
    ok({
      hostname: device.name,
      model: device.label,
      version: '3.2.1',
      network: { ip: device.lanIp, mac: device.mac, gateway: '192.168.50.1' },
    }),

  'GET /api/sysinfo/network/interface': (_state, device) =>
    ok({ name: 'eth0', ip: device.lanIp, mac: device.mac, netmask: '255.255.255.0' }),

  'GET /api/samba/info': (_state, device) => ok(sambaInfo(device)),

  'POST /api/samba/set/nt1/status': withKilnpod((samba, _s, _d, req) => {
    const value = req.body().nt1Status
    if (value !== 0 && value !== 1) return fail('nt1Status 只能是 0 或 1')
    samba.nt1Status = value
    return ok()
  }),

  'POST /api/samba/set/password': withKilnpod((samba, _s, _d, req) => {
    const { password } = req.body()
    if (typeof password !== 'string' || !passwordRule.test(password)) return fail('密码须为 8-32 位数字或字母')
    samba.password = password
    return ok()
  }),

  'POST /api/samba/enable': (_state, device, req) => {
    const body = req.body()
    if (device.samba.kind === 'kilnpod') {
      const samba = device.samba
      const folder = cleanPath(body.path)
      const type = Number(body.type)
      if (!folder || !device.folders.isFolder(folder)) return fail('文件夹不存在')
      if (typeof body.name !== 'string' || body.name.trim() === '') return fail('挂载点名称不能为空')
      if (type !== 1 && type !== 2) return fail('共享类型错误')
      if (samba.spaces.some((s) => s.name === body.name)) return fail('挂载点名称已存在')
      samba.spaces.push({ name: body.name, path: folder, type })
      return ok()
    }
    const samba = device.samba
    const { folderName, username, password } = body
    if (typeof folderName !== 'string' || folderName === '' || badNameChars.test(folderName)) {
      return fail('文件夹名称错误')
    }
    if (!device.folders.isFolder(`${personalRoot}/${folderName}`)) return fail('文件夹不存在')
    if (username !== undefined || password !== undefined) {
      if (typeof username !== 'string' || !accountRule.test(username)) return fail('账号名称格式错误')
      if (typeof password !== 'string' || !passwordRule.test(password)) return fail('密码须为 8-32 位数字或字母')
    }
    samba.status = 1
    samba.space = folderName
    samba.username = typeof username === 'string' ? username : ''
    samba.password = typeof password === 'string' ? password : ''
    return ok({ space: samba.space })
  },

  'POST /api/samba/disable': (_state, device, req) => {
    if (device.samba.kind === 'kilnpod') {
      const samba = device.samba
      const { name } = req.body()
      const index = samba.spaces.findIndex((s) => s.name === name)
      if (index < 0) return fail('共享不存在')
      samba.spaces.splice(index, 1)
      return ok()
    }
    device.samba.status = 0
    return ok()
  },

  'POST /api/samba/enable/share': withPlain((samba, _s, device) => {
    if (!device.isOwner) return fail('仅设备管理员可以开启公共空间共享')
    samba.share_status = 1
    samba.share_space = 'public'
    return ok({ space: samba.share_space })
  }),

  'POST /api/samba/disable/share': withPlain((samba, _s, device) => {
    if (!device.isOwner) return fail('仅设备管理员可以关闭公共空间共享')
    samba.share_status = 0
    return ok()
  }),

  'GET /api/extdev/list': (_state, device) => ok(device.extdevs),

  'GET /api/filemanager/get': (_state, device, req) => {
    const folder = cleanPath(req.query.get('src'))
    const by = (req.query.get('by') ?? 'modified') as SortField
    if (!folder) return fail('src 参数错误')
    if (!['modified', 'name', 'size'].includes(by)) return fail('by 参数错误')
    const entries = device.folders.list(folder, by, req.query.get('asc') !== 'false')
    return entries ? ok(entries) : fail('目录不存在')
  },

  'POST /api/filemanager/new': (state, device, req) => {
    const folder = cleanPath(req.body().src)
    if (!folder || folder === '/') return fail('src 参数错误')
    const slash = folder.lastIndexOf('/')
    const parent = folder.slice(0, slash) || '/'
    const name = folder.slice(slash + 1)
    if (badNameChars.test(name)) return fail('不能包含特殊字符')
    if (!device.folders.isFolder(parent)) return fail('上级目录不存在')
    const id = state.nextTaskId++
    const errs = device.folders.exists(folder) ? ['文件夹已存在'] : []
    state.tasks.set(id, {
      deviceUid: device.deviceUid,
      folder,
      pollsLeft: state.settings.taskPolls,
      errs,
      done: false,
    })
    return ok(id)
  },

  'GET /api/filemanager/task/status': (state, device, req) => {
    const id = Number(req.query.get('id'))
    const task = state.tasks.get(id)
    if (!task || task.deviceUid !== device.deviceUid) return fail('任务不存在')
    if (task.pollsLeft > 0) {
      task.pollsLeft -= 1
      return ok({ id, status: 0 })
    }
    if (!task.done) {
      task.done = true
      if (task.errs.length === 0) device.folders.addFolder(task.folder)
    }
    // A finished task carries `errs` only when it failed.
    return ok(task.errs.length ? { id, status: 2, errs: task.errs } : { id, status: 1 })
  },
}

/** A device's own answer for a relay request whose token has been checked. */
export function handleDevice(state: SimState, device: Device, req: DeviceRequest, overlayIp: () => string): Reply {
  // "/sysinfo" and "/sysinfo/" are the same resource; the trailing slash is the documented form.
  const path = req.path === '/api/sysinfo' ? '/api/sysinfo/' : req.path
  // The overlay address is where the simulator's overlay listener ended up, so it is asked for here.
  if (req.method === 'GET' && path === '/api/vnet/info') return ok({ ip: overlayIp(), status: 1 })
  const route = routes[`${req.method} ${path}`]
  if (route) return route(state, device, req)
  if (Object.keys(routes).some((key) => key.endsWith(` ${path}`))) return textReply('method not allowed\n', 405)
  return textReply('404 page not found\n', 404)
}

/** The NAS agent's own "print-tunnel" report (JSON text), when the NAS runs a real agent. */
export type TunnelReporter = (vpnIp: string) => Promise<string>

/** "ip:port" of an agent's address record ({"ip", "port"}); IPv6 in brackets. */
function addressText(value: unknown): unknown {
  if (value === null || typeof value !== 'object') return value
  const { ip, port } = value as { ip?: unknown; port?: unknown }
  if (typeof ip !== 'string' || typeof port !== 'number') return value
  return `${ip.includes(':') ? `[${ip}]` : ip}:${port}`
}

/**
 * The agent's report as the NAS hands it on: JSON text, with the agent's address records written as
 * "ip:port" text, the form the console shows as the current link.
 */
export function tunnelReportText(agentOutput: string): string | undefined {
  let report: unknown
  try {
    report = JSON.parse(agentOutput)
  } catch {
    return undefined
  }
  if (report === null || typeof report !== 'object' || Array.isArray(report)) return undefined
  const r = report as Record<string, unknown>
  const out: Record<string, unknown> = { ...r, currentRemote: addressText(r.currentRemote) }
  if (Array.isArray(r.remoteAddrs)) out.remoteAddrs = r.remoteAddrs.map(addressText)
  return JSON.stringify(out)
}

/** The NAS's answers on its overlay address: "/ping" and the agent command "print-tunnel". */
export async function handleOverlay(
  state: SimState,
  pki: OverlayPki,
  req: DeviceRequest,
  tunnelReport?: TunnelReporter,
): Promise<Reply> {
  if (req.method === 'GET' && req.path === '/ping') return ok('pong')
  if (req.method === 'POST' && req.path === '/api/vnet/cmd') {
    const { cmd, arg } = req.body()
    if (cmd !== 'print-tunnel') return fail(`unsupported command: ${String(cmd)}`)
    if (typeof arg !== 'string' || !pki.isIssued(arg)) return fail(`Could not find tunnel for vpn ip: ${String(arg)}`)
    if (tunnelReport) {
      let output: string
      try {
        output = await tunnelReport(arg)
      } catch (err) {
        return fail(`print-tunnel failed: ${(err as Error).message.split('\n')[0]}`)
      }
      const report = tunnelReportText(output)
      return report === undefined ? fail(output || `Could not find tunnel for vpn ip: ${arg}`) : ok(report)
    }
    const remoteHost = req.remoteAddress.replace(/^::ffff:/, '')
    const currentRemote =
      state.settings.currentRemote || `${remoteHost.includes(':') ? `[${remoteHost}]` : remoteHost}:4242`
    // The NAS hands back its agent's report as JSON text, not as an object.
    const report = {
      vpnIp: arg,
      localIndex: 1203318424,
      remoteIndex: 2937152112,
      remoteAddrs: [currentRemote],
      cachedPackets: 0,
      messageCounter: 12,
      currentRemote,
      currentRelaysToMe: [],
      currentRelaysThroughMe: [],
    }
    return ok(JSON.stringify(report))
  }
  if (['/ping', '/api/vnet/cmd'].includes(req.path)) return textReply('method not allowed\n', 405)
  return textReply('404 page not found\n', 404)
}
