import axios, { type AxiosRequestConfig } from 'axios'
import { cloudOrigin } from '@/config'
import { loginPage, page } from '@/navigation'
import { message, showPersistentError } from '@/ui/services'
import { messageDuration } from '@/ui/theme'
import { bodyOf, describeTransportFailure, envelopeText } from './failure'

/** The reply body of every cloud request. `code` 0 is success; 61 means the sign-in has expired. */
export interface CloudEnvelope<T = unknown> {
  code: number
  data?: T
  message?: string
  error?: unknown
}

export interface CloudRequestOptions {
  /** Only `Authorization` is used: the member token exactly as stored. */
  headers?: Record<string, string>
  /** Suppresses this client's error message; the call still fails. */
  noShowErr?: boolean
}

export interface CloudClientSettings {
  baseURL: string
  timeout: number
}

export const cloudSettings: CloudClientSettings = {
  baseURL: `${cloudOrigin}/hdc/api`,
  timeout: 10000,
}

const expiredText = '登录已过期，请重新登录'
const expiredCode = 61

/** The member token is gone: forget everything stored and, once the warning has gone, sign in again. */
export function expireSignIn() {
  try {
    window.localStorage.clear()
  } catch {
    // nothing more to forget
  }
  message.warning(expiredText, {
    closable: true,
    duration: messageDuration,
    onAfterLeave: () => page.go(loginPage),
  })
}

export function createCloudClient(settings: CloudClientSettings) {
  const http = axios.create({ baseURL: settings.baseURL, timeout: settings.timeout, withCredentials: false })

  async function request<T>(config: AxiosRequestConfig, options: CloudRequestOptions): Promise<T> {
    let reply
    try {
      reply = await http.request({ ...config, headers: options.headers })
    } catch (failure) {
      if (!options.noShowErr) showPersistentError(describeTransportFailure(failure))
      throw failure
    }
    // An empty body (or null, false, 0) carries no envelope: the caller gets the reply itself.
    if (!reply.data) return reply as T
    const body = bodyOf(reply.data)
    if (body.code === 0) return body.data as T

    if (!options.noShowErr) showPersistentError(envelopeText(body))
    if (body.code === expiredCode && page.path() !== loginPage) expireSignIn()
    throw reply.data
  }

  return {
    get<T = unknown>(path: string, options: CloudRequestOptions = {}): Promise<T> {
      return request<T>({ method: 'get', url: path }, options)
    },
    post<T = unknown>(path: string, body?: object, options: CloudRequestOptions = {}): Promise<T> {
      return request<T>({ method: 'post', url: path, data: body }, options)
    },
  }
}

const cloud = createCloudClient(cloudSettings)

/**
 * GET from the cloud service. Resolves with the envelope's `data`; rejects (an `HttpRejection`) with
 * the envelope for a failure the service reports, or with the transport failure.
 */
export const cloudGet = cloud.get
/** POST a JSON body to the cloud service; results as for `cloudGet`. */
export const cloudPost = cloud.post
