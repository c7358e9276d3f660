// The host's objects on window.go for the console's page tests: every method a mock that answers as
// a healthy host does. A test file adds the methods it needs and replaces the answers it tests.
import { vi, type Mock } from 'vitest'

type Methods = Record<string, Mock>

export function stubHost<App extends Methods, Nebula extends Methods>(own: { app?: App; nebula?: Nebula }) {
  const host = {
    app: {
      GetInterfaces: vi.fn().mockResolvedValue([{ name: 'eth0', ip: '192.168.1.5', mac: 'aa' }]),
      OpenFile: vi.fn().mockResolvedValue(null),
      ...own.app,
    } as { GetInterfaces: Mock; OpenFile: Mock } & App,
    nebula: {
      SetToken: vi.fn().mockResolvedValue(null),
      DownloadConfig: vi.fn().mockResolvedValue(null),
      GoRun: vi.fn().mockResolvedValue(null),
      Status: vi.fn().mockResolvedValue(1),
      Stop: vi.fn().mockResolvedValue(null),
      ...own.nebula,
    } as { SetToken: Mock; DownloadConfig: Mock; GoRun: Mock; Status: Mock; Stop: Mock } & Nebula,
  }
  window.go = { main: { App: host.app }, service: { Nebula: host.nebula } } as unknown as Window['go']
  return host
}
