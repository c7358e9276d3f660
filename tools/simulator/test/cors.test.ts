import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import type { Simulator } from '../src/simulator.ts'
import { call, startTestSimulator } from './helpers.ts'

let sim: Simulator

before(async () => {
  sim = await startTestSimulator()
})
after(() => sim.stop())

function preflight(url: string, origin: string, method = 'POST') {
  return call(url, {
    method: 'OPTIONS',
    headers: {
      origin,
      'access-control-request-method': method,
      'access-control-request-headers': 'authorization,token,content-type',
    },
  })
}

describe('CORS', () => {
  const urls = () => [
    `${sim.cloudUrl}/hdc/api/site/login/mobile`,
    `${sim.frpUrl('orv-01kilnpod')}/api/samba/info`,
    `http://${sim.overlayIp}/api/vnet/cmd`,
  ]
  const origins: [string, boolean][] = [
    ['orvantis://app', true],
    ['http://orvantis.localhost:43117', true],
    ['http://orvantis.localhost', true],
    ['http://127.0.0.1:5173', true],
    ['http://localhost:5173', true],
    ['https://orvantis.example.com', false],
    ['http://localhost.example.com', false],
    ['http://127.0.0.1.example.com', false],
    ['null', false],
  ]
  for (const [origin, allowed] of origins) {
    it(`${allowed ? 'grants' : 'refuses'} ${origin} on every service`, async () => {
      for (const url of urls()) {
        const answer = await preflight(url, origin)
        assert.equal(answer.status, 204, url)
        assert.equal(answer.headers.get('access-control-allow-origin'), allowed ? origin : null, url)
        if (allowed) {
          const headers = answer.headers.get('access-control-allow-headers')!.toLowerCase().split(/,\s*/)
          assert.deepEqual(headers.sort(), ['authorization', 'content-type', 'token'])
        }
      }
    })
  }

  it('marks error replies for the page too, so it can read their status', async () => {
    const answer = await call(`${sim.frpUrl('orv-01kilnpod')}/api/samba/info`, {
      headers: { origin: 'orvantis://app' },
    })
    assert.equal(answer.status, 401)
    assert.equal(answer.headers.get('access-control-allow-origin'), 'orvantis://app')
  })

  it('grants no page access to the control API', async () => {
    const answer = await call(`${sim.cloudUrl}/__sim/requests`, { headers: { origin: 'orvantis://app' } })
    assert.equal(answer.headers.get('access-control-allow-origin'), null)
  })
})
