#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace orv::platform {

struct HttpRequest {
  std::string url;
  // Sent in this order, exactly as given; the client adds only what the HTTP stack needs by itself
  // (host, content length, an offer of gzip) and never an Accept header or cookies.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // For the whole exchange, from connecting to the end of the reply body.
  std::chrono::milliseconds timeout{60000};
};

struct HttpResponse {
  int status = 0;
  std::string body;  // after transfer decoding
};

// One POST with a fresh client (empty cookie store). Proxies come from HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY (either case) only. The error is the transport's text; any HTTP status is a response.
std::expected<HttpResponse, std::string> HttpPost(const HttpRequest& request);

}  // namespace orv::platform
