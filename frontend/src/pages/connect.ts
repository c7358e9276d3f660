// Connection page ("/connect.html"): learns the NAS's LAN address, then opens the console.
import { createStores } from '@/stores'
import Connect from '@/views/Connect.vue'
import { startPage } from './takeOver'

startPage(Connect, [createStores()], true)
