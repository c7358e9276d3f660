// The host's objects on window.go for the console's page tests: every method the host binds
// (hostMethods, the host's own list) a mock that answers as a healthy host does. A test file adds the
// methods it needs and replaces the answers it tests.
import { vi, type Mock } from 'vitest'
import { hostMethods } from '../../src/bridge'

type Methods = Record<string, Mock>

// What a healthy host answers; every other method resolves with null.
const healthy: Record<string, unknown> = {
  'main.App.GetInterfaces': [{ name: 'eth0', ip: '192.168.1.5', mac: 'aa' }],
  'service.Nebula.Status': 1,
}

function stubs(prefix: string): Methods {
  const object: Methods = {}
  for (const name of Object.keys(hostMethods)) {
    if (!name.startsWith(prefix)) continue
    object[name.slice(prefix.length)] = vi.fn().mockResolvedValue(name in healthy ? healthy[name] : null)
  }
  return object
}

export function stubHost<App extends Methods, Nebula extends Methods>(own: { app?: App; nebula?: Nebula }) {
  const host = {
    app: { ...stubs('main.App.'), ...own.app } as { GetInterfaces: Mock; OpenFile: Mock } & App,
    nebula: { ...stubs('service.Nebula.'), ...own.nebula } as {
      SetToken: Mock
      DownloadConfig: Mock
      GoRun: Mock
      Status: Mock
      Stop: Mock
    } & Nebula,
  }
  const listeners = new Map<string, Set<(data: unknown) => void>>()
  const events = {
    on(name: string, handler: (data: unknown) => void) {
      if (!listeners.has(name)) listeners.set(name, new Set())
      listeners.get(name)!.add(handler)
      return () => listeners.get(name)!.delete(handler)
    },
  }
  window.go = { main: { App: host.app }, service: { Nebula: host.nebula }, events } as unknown as Window['go']
  return {
    ...host,
    /** Sends an event as the host would. */
    emit(name: string, data: unknown) {
      for (const handler of listeners.get(name) ?? []) handler(data)
    },
  }
}
