// The rules of the SMB settings screens that do not depend on the screen itself.

/** Private-folder password and account password: 8 to 32 ASCII digits or letters. */
export const passwordRule = /^[0-9a-zA-Z]{8,32}$/
/** Account name: an ASCII letter, then up to 31 ASCII digits or letters. */
export const accountNameRule = /^[a-zA-Z][0-9a-zA-Z]{0,31}$/

export const wrongPasswordText = '请设置正确的密码'
export const wrongAccountNameText = '请设置正确的账号名称'
export const noFolderText = '请选择文件夹'
export const noMountNameText = '请设置挂载点名称'
export const copiedText = '已复制'

/** The UNC path of the NAS at `host`; just the two backslashes while the host is unknown. */
export function shareAddress(host: string): string {
  return `\\\\${host}`
}

/**
 * Default mount point name for a chosen folder: its last breadcrumb name without punctuation or
 * space separators, at most 10 UTF-16 code units. A cut that would split a surrogate pair drops
 * the lone half, which no file server accepts in a share name.
 */
export function defaultMountName(selectionName: string): string {
  const last = selectionName.slice(selectionName.lastIndexOf('/') + 1)
  let name = last.replace(/[\p{P}\p{Zs}]/gu, '').slice(0, 10)
  const end = name.charCodeAt(name.length - 1)
  if (end >= 0xd800 && end <= 0xdbff) name = name.slice(0, -1)
  return name
}

/** Why a Kilnpod add dialog cannot be confirmed, or undefined when it can. */
export function addShareProblem(folder: unknown, mountName: string): string | undefined {
  if (!folder) return noFolderText
  if (mountName === '') return noMountNameText
  return undefined
}

/** Why an account and password cannot be used, account first; undefined when both are fine. */
export function accountProblem(accountName: string, password: string): string | undefined {
  if (!accountNameRule.test(accountName)) return wrongAccountNameText
  if (!passwordRule.test(password)) return wrongPasswordText
  return undefined
}

/** Kilnpod: `nt1Status` 1, "1" or true means on; any other given value off; null or absent none. */
export function compatibilityOf(nt1Status: unknown): 'on' | 'off' | undefined {
  if (nt1Status === undefined || nt1Status === null) return undefined
  // Loose on purpose: the NAS sends the number or the text.
  // eslint-disable-next-line eqeqeq
  return nt1Status == 1 ? 'on' : 'off'
}

/** The switches of the other models: anything given that is not 0, false or empty text is on. */
export function isSwitchedOn(value: unknown): boolean {
  return value !== undefined && value !== null && value !== 0 && value !== false && value !== ''
}

export interface Share {
  name: string
  path: string
  type: unknown
}

/** The shares of one kind (1 private, 2 public), in reply order; the kind is compared loosely. */
export function sharesOfKind(shares: readonly Share[], kind: 1 | 2): Share[] {
  // eslint-disable-next-line eqeqeq
  return shares.filter((share) => share?.type == kind)
}

/** The password as the screen shows it while hidden: one star per character. */
export function hiddenPassword(password: string): string {
  return '*'.repeat(password.length)
}
