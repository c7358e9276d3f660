#pragma once
// The messages between the page script and the host: calls, answers and events, as JSON texts.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "registry.h"

namespace orv::bridge {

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

// A call ready to run, and where it runs.
struct PreparedCall {
  Invocation invoke;
  RunsOn runsOn = RunsOn::kTask;
};

// Looks the method up and checks the argument count. The error is the rejection text.
std::expected<const Method*, std::string> FindMethod(const Registry& registry, std::string_view name,
                                                     const nlohmann::json& args);

// FindMethod, then decodes the arguments. The error is the rejection text.
std::expected<PreparedCall, std::string> PrepareCall(const Registry& registry, std::string_view name,
                                                     const nlohmann::json& args);

// The answer message: {"id": <id>, "result": ...} or {"id": <id>, "error": "<text>"}. Invalid UTF-8 in
// texts is replaced, so encoding never fails.
std::string AnswerMessage(const nlohmann::json& id, const Outcome& outcome);

// An event from the host to the page: {"event": "<name>", "data": ...}. Invalid UTF-8 in texts is
// replaced, so encoding never fails.
std::string EventMessage(std::string_view name, const nlohmann::ordered_json& data);

}  // namespace orv::bridge
