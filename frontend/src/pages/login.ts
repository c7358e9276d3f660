// Sign-in page ("/login.html"): sign-in form and device picker.
import { applyLogoutQuery } from '@/navigation'
import { createStores, storedMemberToken } from '@/stores'
import Login from '@/views/Login.vue'
import { startPage } from './takeOver'

if (!applyLogoutQuery()) {
  // The pre-rendered first view is the sign-in form; with a member token stored the page shows the
  // device picker instead.
  startPage(Login, [createStores()], !storedMemberToken())
}
