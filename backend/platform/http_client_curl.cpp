#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "env.h"
#include "http_client.h"
#include "proxy_env.h"

namespace orv::platform {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

bool HasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Where the decoded body goes, up to its cap: a larger reply (or a small gzip one that inflates to
// gigabytes) ends the transfer instead of growing the string.
struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool overflowed = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  auto& sink = *static_cast<BodySink*>(target);
  const size_t n = size * count;
  if (n > sink.limit - sink.body.size()) {
    sink.overflowed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink.body.append(data, n);
  return n;
}

// Called often while a transfer runs (at least about once a second when nothing arrives).
int CheckCancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(flag);
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

}  // namespace

std::expected<HttpResponse, std::string> HttpPost(const HttpRequest& request) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Only HTTPS_PROXY, HTTP_PROXY and NO_PROXY: libcurl's own lookup would also take ALL_PROXY.
  const std::string proxy = ProxyFromEnvironment(request.url, GetEnv);

  curl_slist* rawHeaders = nullptr;
  auto addHeader = [&](const std::string& line) {
    if (auto* grown = curl_slist_append(rawHeaders, line.c_str())) rawHeaders = grown;
  };
  for (const auto& [name, value] : request.headers) {
    // A value with a line break would smuggle in headers of its own.
    if (HasLineBreakOrNul(name) || HasLineBreakOrNul(value))
      return std::unexpected("invalid header field value for \"" + name + "\"");
    // libcurl drops "Name:" with an empty value; "Name;" sends it empty.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  addHeader("Accept:");  // libcurl's default "Accept: */*" removed
  addHeader("Expect:");  // no 100-continue round trip for larger bodies
  CurlPtr<curl_slist> headers(rawHeaders);

  CurlPtr<CURL> curl(curl_easy_init());  // fresh per request: empty cookie store, no reuse
  if (!curl) return std::unexpected("cannot create an HTTP client");
  CURL* c = curl.get();
  char errorText[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.limit = request.maxBodyBytes;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // called from many threads
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" goes direct and stops libcurl's own lookup
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, CheckCancel);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));

  const CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) {
    std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
    if (sink.overflowed) detail = "the reply body is larger than " + std::to_string(request.maxBodyBytes) + " bytes";
    if (result == CURLE_ABORTED_BY_CALLBACK) detail = kCancelledText;
    return std::unexpected("Post \"" + request.url + "\": " + detail);
  }
  HttpResponse response;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace orv::platform
