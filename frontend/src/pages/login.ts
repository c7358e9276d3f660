// Sign-in page ("/login.html"): sign-in form and device picker.
import { createApp } from 'vue'
import { applyLogoutQuery } from '@/navigation'
import { createStores } from '@/stores'
import Login from '@/views/Login.vue'

if (!applyLogoutQuery()) {
  createApp(Login).use(createStores()).mount('#app')
}
