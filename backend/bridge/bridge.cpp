/*
 * Carries calls from page script to bound methods and their answers back. A message is parsed into
 * id, name and arguments, matched to a registry entry, decoded and run on the pool; the outcome
 * becomes an answer with the same id, handed over through the UI thread. What call threads need
 * sits in a shared block under one mutex, and AnswerReady lets another thread wait for the
 * hand-over. The script builders write the page's half: numbered pending promises that answer()
 * settles, and a transport for each kind of host.
 */
#include "bridge.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace orv::bridge {

void Registry::Add(std::string dottedName, Method method) {
  // Binding a name a second time replaces the earlier method.
  methods_.insert_or_assign(std::move(dottedName), std::move(method));
}

// The pointer leads into the registry's own table and is not the caller's to keep or free; null
// means the name is not bound.
const Method* Registry::Find(std::string_view dottedName) const {
  auto it = methods_.find(dottedName);
  return it == methods_.end() ? nullptr : &it->second;
}

std::expected<CallMessage, MalformedMessage> ParseCallMessage(std::string_view message) {
  // Checked before parsing, so an oversized message costs no parse. Its id is therefore unknown
  // and the rejection carries none.
  if (message.size() > kMaxCallMessageBytes)
    return std::unexpected(MalformedMessage{
        std::nullopt, "malformed call: larger than " + std::to_string(kMaxCallMessageBytes) + " bytes"});
  // Containers beyond the depth limit are dropped as they are parsed (never built), so what comes
  // back is shallow whatever the message held; the id is still read when it is at the top.
  bool tooDeep = false;
  auto json = nlohmann::json::parse(
      message,
      [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // The outermost container starts at depth 0 and an args array inside it at 1, so
        // kMaxCallDepth is the number of levels kept. Returning false drops the container while
        // parsing goes on.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxCallDepth) {
          tooDeep = true;
          return false;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  // With exceptions off, a syntax error shows up as a discarded value.
  if (json.is_discarded()) return std::unexpected(MalformedMessage{std::nullopt, "malformed call: not JSON"});

  std::optional<nlohmann::json> id;
  // Read ahead of the checks below so that their errors can carry it. On a value that is not an
  // object, find gives end(); an id that is null, a boolean or a container counts as missing.
  if (auto it = json.find("id"); it != json.end() && (it->is_number() || it->is_string())) id = *it;
  if (tooDeep)
    return std::unexpected(
        MalformedMessage{id, "malformed call: nested deeper than " + std::to_string(kMaxCallDepth) + " levels"});
  if (!json.is_object()) return std::unexpected(MalformedMessage{std::nullopt, "malformed call: not an object"});
  if (!id) return std::unexpected(MalformedMessage{std::nullopt, "malformed call: no id"});

  auto name = json.find("name");
  if (name == json.end() || !name->is_string())
    return std::unexpected(MalformedMessage{id, "malformed call: the method name must be a string"});
  auto args = json.find("args");
  // Missing or null args mean no arguments: {"id":7,"name":"x"} yields an empty array.
  nlohmann::json arguments = nlohmann::json::array();
  if (args != json.end() && !args->is_null()) {
    if (!args->is_array())
      return std::unexpected(MalformedMessage{id, "malformed call: the arguments must be an array"});
    arguments = std::move(*args);
  }
  return CallMessage{std::move(*id), name->get<std::string>(), std::move(arguments)};
}

std::expected<Invocation, std::string> PrepareCall(const Registry& registry, std::string_view name,
                                                   const nlohmann::json& args) {
  const Method* method = registry.Find(name);
  if (method == nullptr) return std::unexpected("no method named '" + std::string(name) + "' is bound");
  if (!args.is_array()) return std::unexpected(std::string("malformed call: the arguments must be an array"));
  // Both too few and too many are refused before decoding: two arguments for a method of three
  // parameters give "received 2 arguments ... expected 3".
  if (args.size() != method->parameterCount) {
    return std::unexpected(std::string(detail::kArgumentError) + "received " + std::to_string(args.size()) +
                           " arguments to method '" + std::string(name) + "', expected " +
                           std::to_string(method->parameterCount));
  }
  // Only decodes; the method itself runs when the returned invocation is called.
  return method->decode(args);
}

std::string AnswerMessage(const nlohmann::json& id, const Outcome& outcome) {
  nlohmann::ordered_json answer;
  answer["id"] = id;
  if (outcome) {
    answer["result"] = *outcome;
  } else {
    answer["error"] = outcome.error();
  }
  // Bytes that are not valid UTF-8 come out as the replacement character; the default handler
  // would throw, and the page would get no answer.
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void AnswerReady::Set() {
  {
    std::lock_guard lock(mutex_);
    // Stored under the mutex although it is atomic: a waiter that has just tested the flag but is
    // not yet asleep would otherwise miss the notification and sleep until its limit.
    set_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

bool AnswerReady::Wait(std::chrono::microseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Spins for at most 20 µs, for answers that come almost at once, then sleeps for the rest: a
  // limit of 1000 µs leaves about 980 asleep, one of 5 µs is spent spinning.
  const auto spinUntil = start + std::min(limit, std::chrono::microseconds(20));
  while (!set_.load(std::memory_order_acquire)) {
    if (Clock::now() >= spinUntil) {
      std::unique_lock lock(mutex_);
      // The flag is tested again before sleeping, so a Set that came after the loop's last look is
      // still seen. False means the limit passed without it.
      return changed_.wait_until(lock, start + limit, [&] { return set_.load(std::memory_order_acquire); });
    }
    std::this_thread::yield();
  }
  return true;
}

// Outlives the dispatcher while call threads still hold it, so a thread finishing late never touches
// freed memory.
struct Dispatcher::Shared {
  UiDispatch toUiThread;
  mutable std::mutex mutex;
  std::condition_variable idle;
  // Tasks handed to the pool whose answer has not yet been dealt with; the destructor waits for 0.
  std::size_t running = 0;
  bool closed = false;

  // Hands the answer to the UI thread, then tells whoever waits for that.
  void Finish(Done& done, Outcome outcome, AnswerReady* ready = nullptr) {
    {
      // Held across the hand-over, so the destructor cannot set closed between the test and the
      // call. For the same reason toUiThread must not do anything that takes this mutex again.
      std::lock_guard lock(mutex);
      if (!closed)
        toUiThread([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
    }
    // Set even when the answer was dropped, so that a waiter is released rather than left to its
    // limit.
    if (ready) ready->Set();
  }
};

Dispatcher::Dispatcher(const Registry& registry, UiDispatch toUiThread, TaskPool::Options pool)
    : registry_(registry), shared_(std::make_shared<Shared>()), pool_(std::move(pool)) {
  shared_->toUiThread = std::move(toUiThread);
}

Dispatcher::~Dispatcher() {
  std::unique_lock lock(shared_->mutex);
  shared_->closed = true;
  // Waiting releases the mutex, which lets the tasks finish and count themselves off. There is no
  // time limit: a method that never returns holds the destructor here.
  shared_->idle.wait(lock, [&] { return shared_->running == 0; });
}

std::size_t Dispatcher::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

void Dispatcher::Call(std::string_view name, const nlohmann::json& args, Done done,
                      std::shared_ptr<AnswerReady> ready) {
  auto invocation = PrepareCall(registry_, name, args);
  if (!invocation) {
    shared_->Finish(done, std::unexpected(std::move(invocation.error())), ready.get());
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    // Counted before the pool gets the task; a quick one could otherwise count down first and wrap
    // the unsigned number below 0.
    ++shared_->running;
  }
  // The task holds its own reference to the shared block. It copies done rather than moving it,
  // because the failure path below still needs it.
  auto run = [shared = shared_, invocation = std::move(*invocation), done, ready]() mutable {
    Outcome outcome;
    // An exception becomes a rejection; if it escaped, the count below would never fall and the
    // destructor would wait forever.
    try {
      outcome = invocation();
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    } catch (...) {
      outcome = std::unexpected(std::string("the method failed"));
    }
    shared->Finish(done, std::move(outcome), ready.get());
    // Counted off only after Finish, so once the destructor sees 0 no task is still handing over
    // an answer.
    std::lock_guard lock(shared->mutex);
    --shared->running;
    shared->idle.notify_all();
  };
  if (auto started = pool_.Run(std::move(run)); !started) {
    // No thread could be had: the method never ran, so the page gets a rejection instead.
    {
      std::lock_guard lock(shared_->mutex);
      // Takes back the increment above, since the task that would have done so never runs.
      --shared_->running;
      shared_->idle.notify_all();
    }
    shared_->Finish(done, std::unexpected("cannot run the call: " + started.error()), ready.get());
  }
}

// The returned object may be unset still; it is set once the answer has been handed to the UI
// thread or there is none to give.
std::shared_ptr<AnswerReady> Dispatcher::Handle(std::string_view message, Deliver deliver) {
  auto ready = std::make_shared<AnswerReady>();
  auto call = ParseCallMessage(message);
  if (!call) {
    if (!call.error().id) {
      ready->Set();  // nothing to answer to
      return ready;
    }
    Done done = [deliver = std::move(deliver), id = *call.error().id](Outcome outcome) {
      deliver(AnswerMessage(id, outcome));
    };
    shared_->Finish(done, std::unexpected(std::move(call.error().error)), ready.get());
    return ready;
  }
  Call(
      call->name, call->args,
      [deliver = std::move(deliver), id = std::move(call->id)](Outcome outcome) {
        deliver(AnswerMessage(id, outcome));
      },
      ready);
  return ready;
}

namespace {

// JSON is valid JS; "</" is broken up ("<\/" means the same in JSON and JS) so that the text can sit
// inside a <script> element.
std::string ScriptSafe(const nlohmann::json& json) {
  // The third argument escapes everything outside ASCII, so the script reads the same whatever
  // encoding it is loaded with.
  auto literal = json.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    out += literal[i];
    // For example, "</script>" becomes "<\/script>", which no longer ends the element.
    if (literal[i] == '<' && i + 1 < literal.size() && literal[i + 1] == '/') out += '\\';
  }
  return out;
}

// Gives a complete literal with its quotes, which is why the scripts below add none around it.
std::string JsString(std::string_view text) { return ScriptSafe(nlohmann::json(text)); }

}  // namespace

std::string WebKitTransport(std::string_view handlerName) {
  // The answer is the message's reply. A message the host cannot answer is replied to with undefined,
  // which answer() ignores.
  return "(m) => window.webkit.messageHandlers[" + JsString(handlerName) +
         "].postMessage(m).then((a) => window.__orvBridge.answer(a), () => {})";
}

std::string WebView2Transport() {
  // Answers arrive as web messages posted as JSON, so they come already parsed.
  return "((webview) => {\n"
         "  webview.addEventListener('message', (e) => window.__orvBridge.answer(e.data));\n"
         "  return (m) => webview.postMessage(m);\n"
         "})(window.chrome.webview)";
}

// A failed fetch or a body that is not JSON reaches the last handler and rejects the call, so its
// promise does not stay pending.
std::string HttpTransport(std::string_view token) {
  // The answer carries the id; it is set again here for refusals (403, 503), which cannot know it.
  return "(m) => {\n"
         "  const id = JSON.parse(m).id;\n"
         "  const back = (a) => window.__orvBridge.answer(Object.assign(a, {id}));\n"
         "  fetch('/bridge/call', {method: 'POST', headers: {'Content-Type': 'application/json', "
         "'X-Bridge-Token': " +
         JsString(token) +
         "}, body: m})\n"
         "    .then((r) => r.json()).then(back, (e) => back({error: String(e)}));\n"
         "}";
}

std::string PageScript(const Registry& registry, std::string_view transport) {
  auto names = nlohmann::json::array();
  // The names are fixed when the script is made: a method bound later does not appear on the page.
  for (const auto& [name, method] : registry.methods()) names.push_back(name);
  // The transport is pasted in as code and must be an expression that gives a function. A second
  // run of the script returns at once and keeps the pending calls. Ids go from 1 to 2147483647,
  // then start again at 1, passing over those still pending.
  return "(() => {\n"
         "  if (window.__orvBridge) return;\n"
         "  const send = " +
         std::string(transport) +
         ";\n"
         "  const pending = new Map();\n"
         "  let last = 0;\n"
         "  const call = (name, args) => new Promise((resolve, reject) => {\n"
         "    let id;\n"
         "    do { last = last >= 2147483647 ? 1 : last + 1; id = last; } while (pending.has(id));\n"
         "    pending.set(id, {resolve, reject});\n"
         "    const message = JSON.stringify({id, name, args: args.map((a) => (a === undefined ? null : a))});\n"
         "    try { send(message); } catch (e) { pending.delete(id); reject(String(e)); }\n"
         "  });\n"
         "  const answer = (message) => {\n"
         "    const a = typeof message === 'string' ? JSON.parse(message) : message;\n"
         "    if (a === null || typeof a !== 'object') return;\n"
         "    const p = pending.get(a.id);\n"
         "    if (!p) return;\n"
         "    pending.delete(a.id);\n"
         "    if ('error' in a) p.reject(String(a.error)); else p.resolve(a.result === undefined ? null : "
         "a.result);\n"
         "  };\n"
         "  Object.defineProperty(window, '__orvBridge', {value: Object.freeze({answer})});\n"
         "  const go = (window.go = window.go || {});\n"
         "  for (const name of " +
         ScriptSafe(names) +
         ") {\n"
         "    const parts = name.split('.');\n"
         "    const method = parts.pop();\n"
         "    let target = go;\n"
         "    for (const part of parts) target = target[part] = target[part] || {};\n"
         "    target[method] = (...args) => call(name, args);\n"
         "  }\n"
         "})();\n";
}

}  // namespace orv::bridge
