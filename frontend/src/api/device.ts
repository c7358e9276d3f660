import axios, { type AxiosRequestConfig } from 'axios'
import { isGiven } from '@/given'
import { loginPage, page } from '@/navigation'
import { showPersistentError } from '@/ui/services'
import { asText, bodyOf, describeTransportFailure } from './failure'

/** The reply body of most device endpoints. A positive `code` is a failure. */
export interface DeviceEnvelope<T = unknown> {
  code?: number
  data?: T
  msg?: string
  message?: string
  error?: unknown
}

export interface DeviceRequestOptions {
  /** Replaces the relay address, e.g. "http://" + the overlay IP. */
  baseURL?: string
  /** Time limit in ms, replacing the default. */
  timeout?: number
  params?: Record<string, unknown>
  headers?: Record<string, string>
  /** Suppresses this client's error message (not the return to sign-in on 401). */
  noShowErr?: boolean
}

export interface DeviceClientSettings {
  timeout: number
}

export const deviceSettings: DeviceClientSettings = { timeout: 60000 }

interface StoredDevice {
  token?: unknown
  frpUrl?: unknown
}

/**
 * The chosen NAS as stored under "device", read directly (not through the store) so that any
 * page can use the client. Throws when the stored text is not JSON.
 */
function readStoredDevice(): StoredDevice {
  const parsed: unknown = JSON.parse(window.localStorage.getItem('device') || '{}')
  const root = bodyOf(parsed)
  return bodyOf(root.device || root) as StoredDevice
}

function failureText(body: Record<string, unknown>): string {
  const description = isGiven(body.msg) ? asText(body.msg) : isGiven(body.message) ? asText(body.message) : ''
  if (!isGiven(body.error)) return description
  const detail = asText(body.error)
  return description ? `${description}:${detail}` : detail
}

export function createDeviceClient(settings: DeviceClientSettings) {
  const http = axios.create({ timeout: settings.timeout })
  // Read once per page load: every change of NAS goes through a page load.
  let cached: StoredDevice | undefined

  async function request<T>(config: AxiosRequestConfig, options: DeviceRequestOptions): Promise<T> {
    let record: StoredDevice
    try {
      record = cached ??= readStoredDevice()
    } catch (failure) {
      // Not cached, so the next request reads again. Shown even when the caller asked for quiet.
      showPersistentError(describeTransportFailure(failure))
      throw failure
    }
    const token = isGiven(record.token) ? asText(record.token) : ''
    const relay = isGiven(record.frpUrl) ? `${asText(record.frpUrl)}/api` : ''

    let reply
    try {
      reply = await http.request({
        ...config,
        baseURL: options.baseURL ?? relay,
        timeout: options.timeout ?? settings.timeout,
        params: options.params,
        headers: { ...options.headers, token },
      })
    } catch (failure) {
      if (axios.isAxiosError(failure) && failure.response?.status === 401) {
        page.go(loginPage)
      } else if (!options.noShowErr) {
        showPersistentError(describeTransportFailure(failure))
      }
      throw failure
    }
    if (!reply.data) return reply as T
    const body = bodyOf(reply.data)
    if (typeof body.code === 'number' && body.code > 0) {
      const text = failureText(body)
      if (!options.noShowErr) showPersistentError(text)
      throw text
    }
    if (body.code === 0) return body.data as T
    // No code or a negative one: not an envelope, the caller gets the body as it came.
    return reply.data as T
  }

  return {
    get<T = unknown>(path: string, options: DeviceRequestOptions = {}): Promise<T> {
      return request<T>({ method: 'get', url: path }, options)
    },
    post<T = unknown>(path: string, body?: object, options: DeviceRequestOptions = {}): Promise<T> {
      return request<T>({ method: 'post', url: path, data: body }, options)
    },
  }
}

const device = createDeviceClient(deviceSettings)

/**
 * GET from the NAS's device service. Resolves with the payload (`data` for code 0, otherwise the
 * whole body); rejects (an `HttpRejection`) with the failure text for a positive code, or with the
 * transport failure.
 */
export const deviceGet = device.get
/** POST a JSON body to the device service; results as for `deviceGet`. */
export const devicePost = device.post

/** Resolves after `seconds` seconds. */
export function sleep(seconds: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, seconds * 1000))
}

/** False when the name holds a character that no file name on the NAS may hold. */
export function isValidFileName(name: string): boolean {
  return !/[<>:/\\|?*"]/.test(name)
}
