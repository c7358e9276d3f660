// The password digest, apart from the other sign-in rules: its hash library loads only for a sign-in
// with a password.
import { sha256 } from 'js-sha256'

/** Only this leaves the PC: SHA-256 of the password followed by the fixed salt, lower-case hex. */
export const passwordSalt = '3A90D2E47C1B08F5'

export function passwordDigest(password: string): string {
  return sha256(password + passwordSalt)
}
