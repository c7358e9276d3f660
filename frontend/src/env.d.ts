/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Origin of the cloud service, set at build time (see .env). */
  readonly VITE_CLOUD_ORIGIN: string
}

interface ImportMeta {
  readonly env: ImportMetaEnv
}

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
