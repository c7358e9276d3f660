// Console page ("/"): needs a stored account and NAS, then runs the console with its router.
import { createApp } from 'vue'
import App from '@/App.vue'
import { passIndexGuard } from '@/navigation'
import { createConsoleRouter } from '@/router'
import { createStores } from '@/stores'

if (passIndexGuard()) {
  const stores = createStores()
  createApp(App).use(stores).use(createConsoleRouter(stores)).mount('#app')
}
