#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orv::bridge {

// What a bound method gives back: its JSON result (null for none) or its error text.
using Outcome = std::expected<nlohmann::ordered_json, std::string>;

// A bound method: decoded arguments in, outcome out. Decoding of each argument into its parameter's
// type (and the "error parsing arguments: " rejections) is done by the typed Bind helpers.
struct Method {
  std::size_t parameterCount = 0;
  std::function<Outcome(const nlohmann::json& args)> invoke;
};

// The bound methods by dotted name ("main.App.GetInterfaces", "service.Nebula.Status", ...).
class Registry {
 public:
  void Add(std::string dottedName, Method method);
  const Method* Find(std::string_view dottedName) const;
  const std::map<std::string, Method, std::less<>>& methods() const { return methods_; }

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

// Runs each call on a thread of its own and hands the answer to `deliver` on the window's thread.
// A call message is {"id": <id>, "name": "<dotted name>", "args": [...]}; the answer message is
// {"id": <id>, "result": ...} or {"id": <id>, "error": "<text>"}.
class Dispatcher {
 public:
  using UiDispatch = std::function<void(std::function<void()>)>;
  Dispatcher(const Registry& registry, UiDispatch toUiThread);
  ~Dispatcher();  // waits for calls still running

  // `deliver` receives the answer message exactly once, on the window's thread.
  void Handle(std::string_view message, std::function<void(std::string answer)> deliver);
};

// The script inserted at the head of the index page: defines window.go.main.App.* and
// window.go.service.Nebula.* over `transport`, a JS expression naming a function that sends one call
// message (a string) to the host. Answers come back through window.__orvBridge.answer(message).
std::string PageScript(const Registry& registry, std::string_view transport);

}  // namespace orv::bridge
