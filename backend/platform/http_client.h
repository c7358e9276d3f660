#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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
  // The reply body after transfer decoding may be at most this long; a longer one ends the exchange
  // with an error that names the limit, before more than this is held in memory.
  std::size_t maxBodyBytes = 1 << 20;
  // When set and it turns true (from any thread), the exchange ends soon with kCancelledText.
  const std::atomic<bool>* cancel = nullptr;
};

// The detail of the error of an exchange ended through HttpRequest::cancel.
inline constexpr const char* kCancelledText = "the request was cancelled because the program is closing";

struct HttpResponse {
  int status = 0;
  std::string body;  // after transfer decoding
};

// One POST with a fresh client (empty cookie store). Proxies come from HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY (either case) only. The error is the transport's text; any HTTP status is a response. A
// reply that ends before its own framing says it should (Content-Length, chunked) is an error, never
// a shorter body.
std::expected<HttpResponse, std::string> HttpPost(const HttpRequest& request);

}  // namespace orv::platform
