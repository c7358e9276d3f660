// The page's side of the bridge, inserted at the head of the index page before any of its scripts.
// The host replaces the two placeholders: ORV_TRANSPORT with an expression whose value is
// {send(message), listen()} or {ask(message), listen()} (send hands a call message, a string, to the
// host, whose answer comes back through answer(); ask hands it over and returns a promise of the
// answer itself; listen starts the host's events, once), ORV_METHODS with the array of every bound
// method's dotted name.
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
  const nextId = () => {
    do last = last >= 2147483647 ? 1 : last + 1
    while (pending.has(last))
    return last
  }
  // JSON.stringify writes an undefined argument as null.
  const message = (id, name, args) => JSON.stringify({ id, name, args })
  const never = new Promise(() => {})
  // An answer that came back as the reply to its own call: the result, or the rejection. A reply
  // that is no answer (the host could not take the call) never settles the call.
  const settle = (reply) => {
    const a = typeof reply === 'string' ? JSON.parse(reply) : reply
    if (a === null || typeof a !== 'object') return never
    if ('error' in a) throw String(a.error)
    return a.result === undefined ? null : a.result
  }
  const call = transport.ask
    ? (name, args) => {
        try {
          return transport.ask(message(nextId(), name, args)).then(settle, () => never)
        } catch (e) {
          return Promise.reject(String(e))
        }
      }
    : (name, args) =>
        new Promise((resolve, reject) => {
          const id = nextId()
          pending.set(id, { resolve, reject })
          try {
            transport.send(message(id, name, args))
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
