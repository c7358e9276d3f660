// Sign-in rules that do not depend on the screen: the number the cloud receives and the member record
// built from the sign-in reply (the password digest is in password.ts, loaded when it is needed).
import { isGiven } from '@/given'
import type { MemberRecord } from '@/stores'

/** Mobile numbers are digits only, at least one: no spaces, plus signs or dashes. */
export const mobilePattern = /^\d+$/

/**
 * The number sent to the cloud: as typed for China (86), otherwise the dialing code directly in
 * front of it, without "+" or separator.
 */
export function fullMobile(countryValue: string, mobile: string): string {
  const comma = countryValue.indexOf(',')
  const dialCode = comma < 0 ? '' : countryValue.slice(comma + 1)
  return dialCode === '86' ? mobile : `${dialCode}${mobile}`
}

/** What a sign-in reply's payload may hold; anything else in it is ignored. */
export interface SignInPayload {
  token?: unknown
  avatar?: unknown
  id?: unknown
  mobile?: unknown
  nickname?: unknown
}

/** The member record to store, or undefined when the reply signs nobody in (no token). */
export function memberRecordFrom(payload: unknown): MemberRecord | undefined {
  if (typeof payload !== 'object' || payload === null) return undefined
  const reply = payload as SignInPayload
  if (!isGiven(reply.token)) return undefined
  return {
    avatar: reply.avatar,
    id: reply.id,
    mobile: reply.mobile,
    nickname: reply.nickname,
    token: String(reply.token),
  }
}
