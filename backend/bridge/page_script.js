// The page's side of the bridge, inserted at the head of the index page before any of its scripts.
// The host replaces the two placeholders: ORV_TRANSPORT with an expression whose value is
// {send(message), listen()} (send hands a call message, a string, to the host; listen starts the
// host's events, once), ORV_METHODS with the array of every bound method's dotted name.
/* global ORV_TRANSPORT, ORV_METHODS */
;(() => {
  if (window.__orvBridge) return
  const pending = new Map()
  const listeners = new Map()
  let last = 0
  let listening = false

  // Answers and events from the host: the message as a string or already parsed.
  const answer = (message) => {
    const a = typeof message === 'string' ? JSON.parse(message) : message
    if (a === null || typeof a !== 'object') return
    if (typeof a.event === 'string') {
      for (const handler of listeners.get(a.event) ?? []) {
        try {
          handler(a.data)
        } catch (e) {
          console.error(e)
        }
      }
      return
    }
    const p = pending.get(a.id)
    if (!p) return
    pending.delete(a.id)
    if ('error' in a) p.reject(String(a.error))
    else p.resolve(a.result === undefined ? null : a.result)
  }
  Object.defineProperty(window, '__orvBridge', { value: Object.freeze({ answer }) })

  const transport = ORV_TRANSPORT
  const call = (name, args) =>
    new Promise((resolve, reject) => {
      let id
      do {
        last = last >= 2147483647 ? 1 : last + 1
        id = last
      } while (pending.has(id))
      pending.set(id, { resolve, reject })
      const message = JSON.stringify({ id, name, args: args.map((a) => (a === undefined ? null : a)) })
      try {
        transport.send(message)
      } catch (e) {
        pending.delete(id)
        reject(String(e))
      }
    })

  const go = (window.go = window.go || {})
  for (const name of ORV_METHODS) {
    const parts = name.split('.')
    const method = parts.pop()
    let target = go
    for (const part of parts) target = target[part] = target[part] || {}
    target[method] = (...args) => call(name, args)
  }
  // go.events.on(name, handler): handler(data) for every event of that name until the returned
  // function is called.
  go.events = Object.freeze({
    on(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set())
      listeners.get(name).add(handler)
      if (!listening) {
        listening = true
        transport.listen()
      }
      return () => listeners.get(name).delete(handler)
    },
  })
})()
