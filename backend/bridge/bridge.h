#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding.h"
#include "task_pool.h"

namespace orv::bridge {

// What a bound method gives back: its JSON result (null for none) or its error text.
using Outcome = std::expected<nlohmann::ordered_json, std::string>;

// A call whose arguments have been decoded, ready to run on a task of its own.
using Invocation = std::function<Outcome()>;

// A bound method. `decode` turns the JSON arguments (an array whose length the dispatcher has already
// checked against `parameterCount`) into a ready invocation, or rejects them with the text the page
// receives. The typed Bind helpers below build both from an ordinary C++ signature.
struct Method {
  std::size_t parameterCount = 0;
  std::function<std::expected<Invocation, std::string>(const nlohmann::json& args)> decode;
};

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Every rejection of an argument starts with this text.
inline constexpr std::string_view kArgumentError = "error parsing arguments: ";

// Decodes one argument. JSON null leaves the parameter at its empty value; a value of another kind
// fails with the decoder's text.
template <class T>
std::expected<T, std::string> DecodeArgument(const nlohmann::json& value) {
  if (value.is_null()) return T{};
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return std::unexpected("type must be boolean, but is " + std::string(value.type_name()));
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // nlohmann would silently truncate 1.5 or wrap 2^40; a page passing those made a mistake.
    if (!value.is_number_integer())
      return std::unexpected("type must be an integer, but is " + std::string(value.type_name()));
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected("number " + value.dump() + " is out of range");
      return static_cast<T>(v);
    }
    auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return std::unexpected("number " + value.dump() + " is out of range");
    return static_cast<T>(v);
  } else {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
}

// Encodes a result per the JSON table: text, integers, booleans, lists in order, bytes as base64,
// records through the `ToJson` their owner provides (found by argument-dependent lookup; it may return
// the JSON or an expected JSON, whose error rejects the call).
template <class T>
Outcome Encode(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return value;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json::parse(value.dump());
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return nlohmann::ordered_json(encoding::EncodeBase64(value));  // bytes travel as base64
  } else if constexpr (IsVector<T>::value) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& element : value) {
      auto encoded = Encode(element);
      if (!encoded) return encoded;
      array.push_back(std::move(*encoded));
    }
    return array;
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return nullptr;
  } else {
    auto json = ToJson(value);
    if constexpr (IsExpected<decltype(json)>::value) {
      if (!json) return std::unexpected(json.error());
      return nlohmann::ordered_json(std::move(*json));
    } else {
      return nlohmann::ordered_json(std::move(json));
    }
  }
}

// Turns what a method returned into the answer: a result-and-error gives either; an error alone gives
// null on success; any other result is the result.
template <class R>
Outcome ToOutcome(R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (IsExpected<T>::value) {
    if (!result) return std::unexpected(std::string(result.error()));
    if constexpr (std::is_void_v<typename T::value_type>) {
      return nullptr;
    } else {
      return Encode(*result);
    }
  } else {
    return Encode(result);
  }
}

template <class R, class... Params>
Method MakeMethod(std::function<R(Params...)> fn) {
  Method method;
  method.parameterCount = sizeof...(Params);
  method.decode = [fn = std::move(fn)](const nlohmann::json& args) -> std::expected<Invocation, std::string> {
    std::tuple<std::remove_cvref_t<Params>...> decoded;
    std::string error;
    std::size_t index = 0;
    auto decodeOne = [&](auto& slot) {
      if (!error.empty()) return;
      auto value = DecodeArgument<std::remove_cvref_t<decltype(slot)>>(args.at(index++));
      if (value) {
        slot = std::move(*value);
      } else {
        error = std::string(kArgumentError) + value.error();
      }
    };
    std::apply([&](auto&... slots) { (decodeOne(slots), ...); }, decoded);
    if (!error.empty()) return std::unexpected(std::move(error));
    return Invocation([fn, decoded = std::move(decoded)]() mutable -> Outcome {
      if constexpr (std::is_void_v<R>) {
        std::apply(fn, std::move(decoded));
        return nullptr;
      } else {
        return ToOutcome(std::apply(fn, std::move(decoded)));
      }
    });
  };
  return method;
}

}  // namespace detail

// The bound methods by dotted name ("main.App.GetInterfaces", "service.Nebula.Status", ...).
class Registry {
 public:
  void Add(std::string dottedName, Method method);
  const Method* Find(std::string_view dottedName) const;
  const std::map<std::string, Method, std::less<>>& methods() const { return methods_; }

  // Binds any callable with a fixed signature, e.g.
  //   registry.Bind("service.Nebula.Status", [&nebula] { return nebula.Status(); });
  // Parameters: text, integers, booleans (or anything nlohmann decodes). Results: void, a value, a
  // record with a ToJson, std::expected<void, std::string> or std::expected<T, std::string>.
  template <class F>
  void Bind(std::string dottedName, F fn) {
    Add(std::move(dottedName), detail::MakeMethod(std::function{std::move(fn)}));
  }

  // Binds a member function of an object that outlives the registry's use, e.g.
  //   registry.Bind("service.Nebula.DownloadConfig", nebula, &service::Nebula::DownloadConfig);
  template <class Obj, class R, class... Params>
  void Bind(std::string dottedName, Obj& object, R (Obj::*member)(Params...)) {
    Add(std::move(dottedName), detail::MakeMethod(std::function<R(Params...)>([&object, member](Params... params) -> R {
          return (object.*member)(std::forward<Params>(params)...);
        })));
  }
  template <class Obj, class R, class... Params>
  void Bind(std::string dottedName, const Obj& object, R (Obj::*member)(Params...) const) {
    Add(std::move(dottedName), detail::MakeMethod(std::function<R(Params...)>([&object, member](Params... params) -> R {
          return (object.*member)(std::forward<Params>(params)...);
        })));
  }

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

// A call message as the page script sends it: {"id": <number>, "name": "<dotted name>", "args": [...]}.
struct CallMessage {
  nlohmann::json id;
  std::string name;
  nlohmann::json args;  // always an array
};

// Why a message could not be taken as a call. `id` is set when the message carried a usable one, so
// that the page's promise can still be rejected.
struct MalformedMessage {
  std::optional<nlohmann::json> id;
  std::string error;
};

// What a call message may be: bridge arguments are texts, numbers and booleans, so a real call is two
// levels deep (the call object and its arguments array). The JSON library's copy, comparison and dump
// recurse once per level, so a message nested deeper than this is refused while it is parsed (the
// parser itself does not recurse), before anything walks it.
inline constexpr std::size_t kMaxCallMessageBytes = 1 << 20;
inline constexpr int kMaxCallDepth = 32;

// Parses one call message; never throws. Every transport decodes its messages here: the windows
// through Dispatcher::Handle, the browser host from the request body.
std::expected<CallMessage, MalformedMessage> ParseCallMessage(std::string_view message);

// Looks the method up, checks the argument count and decodes the arguments. The error is the
// rejection text.
std::expected<Invocation, std::string> PrepareCall(const Registry& registry, std::string_view name,
                                                   const nlohmann::json& args);

// The answer message: {"id": <id>, "result": ...} or {"id": <id>, "error": "<text>"}. Invalid UTF-8 in
// texts is replaced, so encoding never fails.
std::string AnswerMessage(const nlohmann::json& id, const Outcome& outcome);

// Set once a call's answer has been handed to the UI thread. A window that waits on it for a moment
// after handing a call over can deliver a quick call's answer while it still handles the message,
// instead of going back to its event loop and being woken for it.
class AnswerReady {
 public:
  void Set();
  // Whether the answer was handed over within `limit`: spins briefly first (a quick call's answer is
  // usually there within microseconds), then sleeps until it is set or the time is up.
  bool Wait(std::chrono::microseconds limit);

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// How long a window's message handler waits for a call's answer. A message that comes on its own (the
// page awaits each answer before the next call) is answered before the handler returns. While
// messages arrive back to back (the page made many calls at once), the handler does not wait: the
// calls run side by side and their answers go out together.
class AnswerWaitPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kQuickCallWait{500};
  // Messages closer than this to the end of the previous handler count as back to back.
  static constexpr std::chrono::microseconds kBurstGap{50};

  // For a message arriving at `now`: how long to wait for its answer (zero: not at all).
  std::chrono::microseconds WaitFor(Clock::time_point now) const {
    return handled_ && now - lastReturn_ < kBurstGap ? std::chrono::microseconds(0) : kQuickCallWait;
  }
  // The handler returns at `now`.
  void Returned(Clock::time_point now) {
    handled_ = true;
    lastReturn_ = now;
  }

 private:
  bool handled_ = false;
  Clock::time_point lastReturn_{};
};

// Runs each call on a task of its own, at once, on a pool that makes a thread only when none is idle
// (a call may block for the agent's whole life, so a fixed number of threads would not do), and hands
// the answer over on the window's thread through `toUiThread`, exactly once per call, in the order the
// calls finish.
class Dispatcher {
 public:
  using UiDispatch = std::function<void(std::function<void()>)>;
  using Deliver = std::function<void(std::string answer)>;
  using Done = std::function<void(Outcome outcome)>;

  Dispatcher(const Registry& registry, UiDispatch toUiThread, TaskPool::Options pool = {});
  // Drops answers of calls still running, then waits for them to end.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // A call message from the page. Malformed messages are answered when they carry an id, dropped
  // otherwise. The signal is set once the answer (if any) has been handed to `toUiThread`.
  std::shared_ptr<AnswerReady> Handle(std::string_view message, Deliver deliver);

  // A call already taken apart (the browser host's HTTP form). `args` must be an array. `ready`, when
  // given, is set once the answer has been handed to `toUiThread`.
  void Call(std::string_view name, const nlohmann::json& args, Done done, std::shared_ptr<AnswerReady> ready = {});

  // Calls running now.
  std::size_t running() const;
  // The pool the calls run on.
  TaskPool::Counts threads() const { return pool_.counts(); }

 private:
  struct Shared;
  const Registry& registry_;
  std::shared_ptr<Shared> shared_;
  // Destroyed after the destructor's wait for running calls: its workers then only have to leave.
  TaskPool pool_;
};

// How the page script hands a call message (a string) to the host: a JS expression that evaluates to a
// function taking the message. Answers come back through window.__orvBridge.answer(message), where the
// message is the answer string or the parsed answer object.
// window.webkit.messageHandlers.<name>, registered with a reply: the reply is the answer string.
std::string WebKitTransport(std::string_view handlerName);
// window.chrome.webview.postMessage; the host posts each answer back as a JSON web message.
std::string WebView2Transport();
// POST /bridge/call with X-Bridge-Token: the same call message as the windows', answered with the
// answer message.
std::string HttpTransport(std::string_view token);

// The script inserted at the head of the index page: defines window.go.<package>.<Object>.<Method> for
// every bound method; each returns a promise.
std::string PageScript(const Registry& registry, std::string_view transport);

}  // namespace orv::bridge
