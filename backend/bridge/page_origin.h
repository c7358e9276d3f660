#pragma once
// The page-origin check every host makes before it serves a page or takes a call: only pages of the
// program's own origin may reach the host.

#include <optional>
#include <string>
#include <string_view>

namespace orv::bridge {

// The path of `uri` when it belongs to `origin` ("scheme://host[:port]", compared exactly), exactly as
// written (still percent-encoded; "/" for none), without query or fragment; nothing for any other
// origin, including one that only starts with the same text ("orvantis://app.evil").
inline std::optional<std::string> PagePath(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !uri.starts_with(origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

}  // namespace orv::bridge
