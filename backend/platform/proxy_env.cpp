/*
 * Decides whether a request goes through a proxy, working only on strings and a caller-supplied
 * environment lookup. ProxyFromEnvironment first has ParseUrl break the URL into lower-case host,
 * port and path, then rules out loopback hosts, picks the variable for the scheme and tests the
 * host against the exclusion list. URLs and exclusion entries share SplitHostPort, so both read
 * ports and IPv6 brackets alike. Matching is by text and IPv4 number alone; no name is resolved.
 * The functions keep no state between calls.
 */
#include "proxy_env.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include "text.h"

namespace orv::platform {

namespace {

// Returns a view into the caller's text, so the result must not outlive it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Text left over after the number, an empty string or an overflow gives nullopt. ExcludedByNoProxy
// also uses this for CIDR prefix lengths and applies the limit of 32 itself.
std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned octet = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), octet);
    if (error != std::errc{} || end == text.data() || octet > 255) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    value = (value << 8) | octet;
  }
  if (!text.empty()) return std::nullopt;
  return value;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  const auto ip = ParseIPv4(host);
  return ip && (*ip >> 24) == 127;
}

struct HostPort {
  std::string host;
  std::optional<int> port;  // absent when not given
  bool valid = true;        // false for a port that is given but not a number in 0-65535
};

// Splits "host:port", "[v6]:port", "host" or "[v6]"; a bare IPv6 address counts as a host.
HostPort SplitHostPort(std::string_view text) {
  HostPort result;
  std::string_view portText;
  bool hasPort = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return {std::string(text), std::nullopt, false};
    result.host = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) result.valid = false;
    hasPort = rest.starts_with(':');
    if (hasPort) portText = rest.substr(1);
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos && colon == text.rfind(':')) {
    // A single colon separates a port; two or more, as in "fe80::1", mean a bare IPv6 address.
    result.host = std::string(text.substr(0, colon));
    hasPort = true;
    portText = text.substr(colon + 1);
  } else {
    result.host = std::string(text);
  }
  if (hasPort) {
    result.port = ParsePort(portText);
    if (!result.port) result.valid = false;
  }
  return result;
}

// True as soon as one entry matches. Entries that cannot be parsed are skipped, so the rest of the
// list still counts.
bool ExcludedByNoProxy(std::string_view noProxy, const UrlParts& url) {
  const auto hostIp = ParseIPv4(url.host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    auto end = noProxy.find(',', start);
    if (end == std::string_view::npos) end = noProxy.size();
    const std::string entry = text::AsciiLowercase(Trim(noProxy.substr(start, end - start)));
    // Advanced before any continue below. After the last entry it becomes size + 1, which ends the
    // loop.
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (const auto slash = entry.find('/'); slash != std::string::npos) {  // IPv4 CIDR
      const auto network = ParseIPv4(std::string_view(entry).substr(0, slash));
      const auto bits = ParsePort(std::string_view(entry).substr(slash + 1));
      if (network && bits && *bits <= 32 && hostIp) {
        // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0, which
        // matches every IPv4 host. For /8 the shift is 24 and the mask 0xFF000000.
        const std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
        if ((*network & mask) == (*hostIp & mask)) return true;
      }
      continue;
    }
    auto [host, port, valid] = SplitHostPort(entry);
    if (!valid || (port && *port != url.port)) continue;
    // "*.example.com" becomes ".example.com" and shares the suffix test below.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.starts_with('.')) {
      // The added dot keeps "example.com" from matching "badexample.com".
      if (url.host.ends_with(host)) return true;  // subdomains only
    } else if (url.host == host || url.host.ends_with("." + host)) {
      return true;
    }
  }
  return false;
}

// A value of only whitespace counts as unset, so the lower-case name is then tried.
std::string FirstSet(const std::function<std::string(const char*)>& getEnv, const char* upper, const char* lower) {
  std::string value(Trim(getEnv(upper)));
  if (value.empty()) value = Trim(getEnv(lower));
  return value;
}

}  // namespace

// On false, `parts` may be partly filled. userInfo is written only when the URL has one, so pass a
// fresh UrlParts.
bool ParseUrl(std::string_view url, UrlParts& parts) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  parts.scheme = text::AsciiLowercase(url.substr(0, schemeEnd));
  if (parts.scheme != "http" && parts.scheme != "https") return false;
  std::string_view rest = url.substr(schemeEnd + 3);
  const auto pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  parts.pathAndQuery = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
  if (const auto hash = parts.pathAndQuery.find('#'); hash != std::string::npos) parts.pathAndQuery.resize(hash);
  if (parts.pathAndQuery.empty() || parts.pathAndQuery.front() != '/') parts.pathAndQuery = "/" + parts.pathAndQuery;
  // The last '@' splits, so a password may contain one. The path is already cut off, so an '@'
  // there is not mistaken for user info.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  const auto [host, port, valid] = SplitHostPort(authority);
  if (host.empty() || !valid) return false;
  parts.host = text::AsciiLowercase(host);
  parts.port = port.value_or(parts.scheme == "https" ? 443 : 80);
  return true;
}

std::string ProxyFromEnvironment(std::string_view url, const std::function<std::string(const char*)>& getEnv) {
  UrlParts parts;
  if (!ParseUrl(url, parts) || IsLoopback(parts.host)) return {};
  std::string proxy = parts.scheme == "https" ? FirstSet(getEnv, "HTTPS_PROXY", "https_proxy")
                                              : FirstSet(getEnv, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  if (ExcludedByNoProxy(FirstSet(getEnv, "NO_PROXY", "no_proxy"), parts)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace orv::platform
