#include "messages.h"

#include <algorithm>
#include <cstdint>

namespace orv::bridge {

namespace {

// The most containers open at once when `text` is read as JSON; brackets inside strings do not count.
// Exact for valid JSON. For anything else it may be wrong, but then the parser refuses the text anyway.
int NestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Containers beyond the depth limit are dropped as they are parsed (never built), so what comes back
// is shallow whatever the text held; `tooDeep` tells whether anything was dropped.
nlohmann::json ParseShallow(std::string_view text, bool& tooDeep) {
  return nlohmann::json::parse(
      text,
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
}

// The call the page script sends for a method without parameters, exactly as JSON.stringify writes it:
// {"id":<1 to 10 digits>,"name":"<letters, digits, '.', '_'>","args":[]}. Its meaning is plain from
// the text, so it is taken without the JSON parser (most calls are of this kind: the page's status
// polls); anything else, however close, goes through the parser.
std::optional<CallMessage> PlainCallWithoutArguments(std::string_view text) {
  constexpr std::string_view kStart = "{\"id\":";
  constexpr std::string_view kName = ",\"name\":\"";
  constexpr std::string_view kEnd = "\",\"args\":[]}";
  if (!text.starts_with(kStart) || !text.ends_with(kEnd)) return std::nullopt;
  text.remove_prefix(kStart.size());
  text.remove_suffix(kEnd.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // JSON allows no leading zero.
  if (digits == 0 || digits > 10 || (text[0] == '0' && digits > 1)) return std::nullopt;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < digits; ++i) id = id * 10 + static_cast<std::uint64_t>(text[i] - '0');
  text.remove_prefix(digits);
  if (!text.starts_with(kName)) return std::nullopt;
  text.remove_prefix(kName.size());
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  };
  if (!std::all_of(text.begin(), text.end(), plain)) return std::nullopt;
  return CallMessage{nlohmann::json(id), std::string(text), nlohmann::json::array()};
}

template <class Json>
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<CallMessage, MalformedMessage> ParseCallMessage(std::string_view message) {
  if (message.size() > kMaxCallMessageBytes)
    return std::unexpected(MalformedMessage{
        std::nullopt, "malformed call: larger than " + std::to_string(kMaxCallMessageBytes) + " bytes"});
  if (auto plain = PlainCallWithoutArguments(message)) return std::move(*plain);
  // Every call the page makes is within the limit: a scan of its brackets lets it skip the
  // depth-checking parser, which costs half as much again per message. The id of one that is too deep
  // is still read when it is at the top.
  bool tooDeep = false;
  auto json = NestingDepth(message) <= kMaxCallDepth
                  ? nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false)
                  : ParseShallow(message, tooDeep);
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
  return CallMessage{std::move(*id), std::move(name->get_ref<std::string&>()), std::move(arguments)};
}

std::expected<const Method*, std::string> FindMethod(const Registry& registry, std::string_view name,
                                                     const nlohmann::json& args) {
  const Method* method = registry.Find(name);
  if (method == nullptr) return std::unexpected("no method named '" + std::string(name) + "' is bound");
  if (!args.is_array()) return std::unexpected(std::string("malformed call: the arguments must be an array"));
  if (args.size() != method->parameterCount) {
    return std::unexpected(std::string(detail::kArgumentError) + "received " + std::to_string(args.size()) +
                           " arguments to method '" + std::string(name) + "', expected " +
                           std::to_string(method->parameterCount));
  }
  return method;
}

std::expected<PreparedCall, std::string> PrepareCall(const Registry& registry, std::string_view name,
                                                     const nlohmann::json& args) {
  auto found = FindMethod(registry, name, args);
  if (!found) return std::unexpected(std::move(found.error()));
  const Method* method = *found;
  auto invoke = method->decode(args);
  if (!invoke) return std::unexpected(std::move(invoke.error()));
  return PreparedCall{std::move(*invoke), method->runsOn};
}

std::string AnswerMessage(const nlohmann::json& id, const Outcome& outcome) {
  // Written out rather than built as a JSON object and dumped: the same text at half the cost, and
  // every call pays it.
  std::string answer = "{\"id\":" + Dump(id);
  if (outcome) {
    answer.append(",\"result\":").append(Dump(*outcome));
  } else {
    answer.append(",\"error\":").append(Dump(nlohmann::ordered_json(outcome.error())));
  }
  answer += '}';
  return answer;
}

std::string EventMessage(std::string_view name, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json event;
  event["event"] = name;
  event["data"] = data;
  return Dump(event);
}

}  // namespace orv::bridge
