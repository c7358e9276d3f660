#pragma once
// The bound methods: their registry by dotted name, how each runs, and the codec between JSON arguments
// and results and the C++ signatures they are bound with.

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

namespace orv::bridge {

// What a bound method gives back: its JSON result (null for none) or its error text.
using Outcome = std::expected<nlohmann::ordered_json, std::string>;

// A call whose arguments have been decoded, ready to run on a task of its own.
using Invocation = std::function<Outcome()>;

// Where a bound method runs. In place: on the window's thread, inside the handler of the page's
// message, answered before the handler returns; only for methods that never block (they read a value
// under a short lock at most). On a task: on a pool thread of its own, for everything that can wait
// (a download, the agent's start, a probe, a file), so that it never holds up another call or the
// window.
enum class RunsOn { kTask, kInPlace };

// A bound method. `decode` turns the JSON arguments (an array whose length the dispatcher has already
// checked against `parameterCount`) into a ready invocation, or rejects them with the text the page
// receives. `run` decodes and runs at once on the calling thread, with the same rejections, for calls
// answered in place (no invocation is made to be run later). The typed Bind helpers below build them
// from an ordinary C++ signature.
struct Method {
  std::size_t parameterCount = 0;
  RunsOn runsOn = RunsOn::kTask;
  std::function<std::expected<Invocation, std::string>(const nlohmann::json& args)> decode;
  std::function<Outcome(const nlohmann::json& args)> run;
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

template <class... Params>
std::expected<std::tuple<std::remove_cvref_t<Params>...>, std::string> DecodeArguments(const nlohmann::json& args) {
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
  return decoded;
}

template <class R, class Fn, class Tuple>
Outcome Apply(const Fn& fn, Tuple&& decoded) {
  if constexpr (std::is_void_v<R>) {
    std::apply(fn, std::forward<Tuple>(decoded));
    return nullptr;
  } else {
    return ToOutcome(std::apply(fn, std::forward<Tuple>(decoded)));
  }
}

template <class R, class... Params>
Method MakeMethod(std::function<R(Params...)> fn) {
  Method method;
  method.parameterCount = sizeof...(Params);
  // One copy of the function, shared by the method and every invocation made from it. Not
  // make_shared: its control block compares type_info, and mingw's g++ 12 then emits C++23's inline
  // type_info::operator== out of line at -Os, which clashes with libstdc++'s own at link time.
  auto shared = std::shared_ptr<const std::function<R(Params...)>>(new std::function<R(Params...)>(std::move(fn)));
  method.decode = [shared](const nlohmann::json& args) -> std::expected<Invocation, std::string> {
    auto decoded = DecodeArguments<Params...>(args);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return Invocation(
        [shared, decoded = std::move(*decoded)]() mutable -> Outcome { return Apply<R>(*shared, std::move(decoded)); });
  };
  method.run = [shared](const nlohmann::json& args) -> Outcome {
    auto decoded = DecodeArguments<Params...>(args);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return Apply<R>(*shared, std::move(*decoded));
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
  // The same for a method that never blocks: it is answered in place on the window's thread.
  template <class F>
  void BindInPlace(std::string dottedName, F fn) {
    auto method = detail::MakeMethod(std::function{std::move(fn)});
    method.runsOn = RunsOn::kInPlace;
    Add(std::move(dottedName), std::move(method));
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
  // Member functions that never block, answered in place.
  template <class Obj, class Member>
  void BindInPlace(std::string dottedName, Obj& object, Member member) {
    Bind(dottedName, object, member);
    methods_.find(dottedName)->second.runsOn = RunsOn::kInPlace;
  }

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace orv::bridge
