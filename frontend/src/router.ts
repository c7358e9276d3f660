import type { Pinia } from 'pinia'
import { createRouter, createWebHashHistory, type Router } from 'vue-router'
import { isKilnpod, useDeviceStore } from '@/stores'
import MainView from '@/views/MainView.vue'

/**
 * The console page's routes, kept in the address fragment (/#/ and /#/smb). The SMB screen is
 * loaded on first entry; the router keeps the component it got, so the model decides once per page.
 */
export function createConsoleRouter(pinia: Pinia): Router {
  return createRouter({
    history: createWebHashHistory('/'),
    routes: [
      { path: '/', name: 'main', alias: '/main', component: MainView },
      {
        path: '/smb',
        name: 'smb',
        component: () =>
          isKilnpod(useDeviceStore(pinia).device) ? import('@/views/SmbView.vue') : import('@/views/SmbView2.vue'),
      },
    ],
  })
}
