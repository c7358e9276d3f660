#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orv::platform {

// The proxy for a request to `url`, from the environment only (the system's proxy settings are never
// consulted): HTTPS_PROXY for https and HTTP_PROXY for http (upper case first, then lower case),
// unless NO_PROXY (or no_proxy) names the host. NO_PROXY is a comma-separated list of "*", host names
// (which also cover their subdomains; a leading "." or "*." covers subdomains only), IP addresses and
// IPv4 CIDR ranges, each with an optional ":port". Loopback hosts are never proxied. A proxy given
// without a scheme is taken as http://. Empty when the request goes direct.
std::string ProxyFromEnvironment(std::string_view url, const std::function<std::string(const char*)>& getEnv);

// The parts of an absolute http(s) URL that requests and proxies need. Host without brackets.
struct UrlParts {
  std::string scheme;  // lower case
  std::string userInfo;
  std::string host;  // lower case
  int port = 0;      // the scheme's default when absent
  std::string pathAndQuery = "/";
};
bool ParseUrl(std::string_view url, UrlParts& parts);

}  // namespace orv::platform
