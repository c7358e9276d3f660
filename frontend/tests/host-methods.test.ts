// The pages' view of the host's methods is the host's own list: the list the host's tests check
// against its registry, and the stubs the console's tests use.
import { describe, expect, it } from 'vitest'
import { hostMethods } from '../src/bridge'
import listed from '../src/host-methods.json'
import { stubHost } from './support/host'

describe('the host methods', () => {
  it('are exactly the ones the host lists, with the same argument counts', () => {
    expect(hostMethods).toEqual(listed)
  })

  it('are all stubbed for the page tests, and nothing else is', () => {
    stubHost({})
    const stubbed = [
      ...Object.keys(window.go.main.App).map((m) => `main.App.${m}`),
      ...Object.keys(window.go.service.Nebula).map((m) => `service.Nebula.${m}`),
    ]
    expect(stubbed.sort()).toEqual(Object.keys(listed).sort())
  })
})
