// The cloud service under "/hdc/api": sign-in, SMS codes, the member's devices, device tokens and the
// overlay configuration download.
import { createHash, timingSafeEqual } from 'node:crypto'
import { setTimeout as sleep } from 'node:timers/promises'
import { type Reply, jsonReply, textReply } from './http.ts'
import { isKilnpod } from './demo.ts'
import type { SimState } from './state.ts'
import { type AgentSettings, type OverlayPki, nebulaConfig } from './overlay_pki.ts'

export const passwordSalt = '3A90D2E47C1B08F5'

/** The digest the sign-in page sends instead of the password. */
export function passwordDigest(password: string): string {
  return createHash('sha256')
    .update(password + passwordSalt, 'utf8')
    .digest('hex')
}

export interface CloudRequest {
  method: string
  path: string
  headers: Record<string, string | string[] | undefined>
  body: () => Record<string, unknown>
}

export interface CloudDeps {
  state: SimState
  pki: OverlayPki
  agent: AgentSettings
  /** The relay address of a device (its `frpUrl`). */
  frpUrl: (deviceUid: string) => string
}

const ok = (data: unknown): Reply => jsonReply({ code: 0, data, message: 'success' })
const fail = (code: number, message: string): Reply => jsonReply({ code, data: null, message, error: null })
const expired = () => fail(61, '登录已过期，请重新登录')

function sameText(a: string, b: string): boolean {
  const x = Buffer.from(a),
    y = Buffer.from(b)
  return x.length === y.length && timingSafeEqual(x, y)
}

/** The member token exactly as sent: no scheme word is stripped, so "Bearer x" is refused. */
function signedIn(state: SimState, req: CloudRequest): boolean {
  const token = req.headers['authorization']
  return typeof token === 'string' && token !== '' && state.sessions.has(token)
}

function memberPayload(state: SimState, token: string) {
  const { id, mobile, nickname, avatar } = state.member
  return { token, avatar, id, mobile, nickname }
}

const routes: Record<string, (deps: CloudDeps, req: CloudRequest) => Reply | Promise<Reply>> = {
  'POST /hdc/api/site/login/mobile': ({ state }, req) => {
    const { mobile, code } = req.body()
    if (typeof mobile !== 'string' || !/^\d+$/.test(mobile)) return fail(1001, '请输入正确手机号')
    if (typeof code !== 'string' || code === '') return fail(1001, '请输入验证码')
    if (mobile !== state.member.mobile) return fail(1002, '该手机号未注册')
    if (!sameText(code, state.credentials.smsCode)) return fail(1003, '验证码错误')
    return ok(memberPayload(state, state.newMemberToken()))
  },

  'POST /hdc/api/site/login/account': ({ state }, req) => {
    const { username, password } = req.body()
    if (typeof username !== 'string' || username === '') return fail(1001, '请输入手机号码或邮箱')
    if (typeof password !== 'string' || !/^[0-9a-f]{64}$/.test(password)) return fail(1001, '密码格式错误')
    const known = username === state.member.mobile || username.toLowerCase() === state.member.email.toLowerCase()
    if (!known || !sameText(password, passwordDigest(state.credentials.password))) {
      return fail(1004, '账号或密码错误')
    }
    return ok(memberPayload(state, state.newMemberToken()))
  },

  'POST /hdc/api/sms/send': ({ state }, req) => {
    const { mobile, event } = req.body()
    if (typeof mobile !== 'string' || !/^\d{5,20}$/.test(mobile)) return fail(1001, '请输入正确手机号')
    if (event !== 2) return fail(1001, 'event 参数错误')
    state.smsOutbox.push({ mobile, event, code: state.credentials.smsCode, time: new Date().toISOString() })
    return ok(null)
  },

  'GET /hdc/api/user/info': ({ state }, req) => {
    if (!signedIn(state, req)) return expired()
    const { id, mobile, nickname, avatar, email } = state.member
    return ok({ id, mobile, nickname, avatar, email })
  },

  'GET /hdc/api/member/device/self': (deps, req) => {
    if (!signedIn(deps.state, req)) return expired()
    const list = deps.state.devices.map((d) => ({
      id: d.id,
      deviceUid: d.deviceUid,
      mac: d.mac,
      name: d.name,
      token: d.listToken,
      label: d.label,
      frpUrl: deps.frpUrl(d.deviceUid),
      host: new URL(deps.frpUrl(d.deviceUid)).host,
      isOwner: d.isOwner ? 1 : 0,
      isOnline: d.isOnline ? 1 : 0,
    }))
    return ok({ list, total: list.length })
  },

  'POST /hdc/api/member/device/v2/token': ({ state }, req) => {
    if (!signedIn(state, req)) return expired()
    const device = state.deviceByMac(req.body().mac)
    if (!device) return fail(1101, '设备不存在')
    if (isKilnpod(device.label)) return ok({ token: device.listToken })
    return ok({ token: state.newDeviceToken(device) })
  },

  'POST /hdc/api/vnet/config/client': async (deps, req) => {
    // The program's own download: it reads only the HTTP status, so refusals are statuses.
    if (!signedIn(deps.state, req)) return textReply('unauthorized\n', 401)
    const body = req.body()
    for (const key of ['device_type', 'device_id', 'client_id'] as const) {
      if (typeof body[key] !== 'string' || body[key] === '')
        return textReply(`${key} must be a non-empty string\n`, 400)
    }
    const clientId = body.client_id as string
    // Control characters are what this refuses.
    // eslint-disable-next-line no-control-regex
    if (clientId.length > 256 || /[\u0000-\u001f\u007f]/.test(clientId))
      return textReply('client_id is malformed\n', 400)
    const device = deps.state.deviceByMac(body.device_id)
    if (!device) return textReply('no such device for this member\n', 404)
    if (body.device_type !== device.label.split(' ')[0])
      return textReply('device_type does not match the device\n', 400)
    const settings = deps.state.settings
    // nebula-cert signs nothing that is expired already: a one-second life, then the answer waits it out.
    const host = await deps.pki.sign(clientId, settings.certExpired ? '1s' : settings.certDuration || undefined)
    if (settings.certExpired) await sleep(2100)
    const agent = { ...deps.agent, tunnelCheckSeconds: settings.tunnelCheckSeconds }
    return textReply(nebulaConfig(deps.pki, host, agent), 200, 'application/x-yaml; charset=utf-8')
  },
}

/** The service's own answer for a request (scenario rules are applied around it). */
export async function handleCloud(deps: CloudDeps, req: CloudRequest): Promise<Reply> {
  const route = routes[`${req.method} ${req.path}`]
  if (route) return route(deps, req)
  if (Object.keys(routes).some((key) => key.endsWith(` ${req.path}`))) return textReply('method not allowed\n', 405)
  return jsonReply({ code: 404, data: null, message: 'not found' }, 404)
}
