#include "messages.h"

namespace orv::bridge {

std::expected<CallMessage, MalformedMessage> ParseCallMessage(std::string_view message) {
  if (message.size() > kMaxCallMessageBytes)
    return std::unexpected(MalformedMessage{
        std::nullopt, "malformed call: larger than " + std::to_string(kMaxCallMessageBytes) + " bytes"});
  // Containers beyond the depth limit are dropped as they are parsed (never built), so what comes
  // back is shallow whatever the message held; the id is still read when it is at the top.
  bool tooDeep = false;
  auto json = nlohmann::json::parse(
      message,
      [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxCallDepth) {
          tooDeep = true;
          return false;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::unexpected(MalformedMessage{std::nullopt, "malformed call: not JSON"});

  std::optional<nlohmann::json> id;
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
  nlohmann::json arguments = nlohmann::json::array();
  if (args != json.end() && !args->is_null()) {
    if (!args->is_array())
      return std::unexpected(MalformedMessage{id, "malformed call: the arguments must be an array"});
    arguments = std::move(*args);
  }
  return CallMessage{std::move(*id), name->get<std::string>(), std::move(arguments)};
}

std::expected<PreparedCall, std::string> PrepareCall(const Registry& registry, std::string_view name,
                                                     const nlohmann::json& args) {
  const Method* method = registry.Find(name);
  if (method == nullptr) return std::unexpected("no method named '" + std::string(name) + "' is bound");
  if (!args.is_array()) return std::unexpected(std::string("malformed call: the arguments must be an array"));
  if (args.size() != method->parameterCount) {
    return std::unexpected(std::string(detail::kArgumentError) + "received " + std::to_string(args.size()) +
                           " arguments to method '" + std::string(name) + "', expected " +
                           std::to_string(method->parameterCount));
  }
  auto invoke = method->decode(args);
  if (!invoke) return std::unexpected(std::move(invoke.error()));
  return PreparedCall{std::move(*invoke), method->runsOn};
}

std::string AnswerMessage(const nlohmann::json& id, const Outcome& outcome) {
  nlohmann::ordered_json answer;
  answer["id"] = id;
  if (outcome) {
    answer["result"] = *outcome;
  } else {
    answer["error"] = outcome.error();
  }
  return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string EventMessage(std::string_view name, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json event;
  event["event"] = name;
  event["data"] = data;
  return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orv::bridge
