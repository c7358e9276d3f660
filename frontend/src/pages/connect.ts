// Connection page ("/connect.html"): learns the NAS's LAN address, then opens the console.
import { createApp } from 'vue'
import { createStores } from '@/stores'
import Connect from '@/views/Connect.vue'

createApp(Connect).use(createStores()).mount('#app')
