#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

#include "env.h"
#include "http_client.h"

namespace orv::platform {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(char* text) const { curl_free(text); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

std::string FirstEnv(const char* upper, const char* lower) {
  std::string value = GetEnv(upper);
  return value.empty() ? GetEnv(lower) : value;
}

bool IsLoopbackHost(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct ProxyChoice {
  std::string proxy;    // empty: connect directly
  std::string noProxy;  // hosts that bypass `proxy`
};

// Only HTTPS_PROXY / HTTP_PROXY (by the URL's scheme) and NO_PROXY, upper case before lower case,
// and never for loopback: libcurl's own environment lookup would also take ALL_PROXY.
std::expected<ProxyChoice, std::string> ChooseProxy(const std::string& url) {
  CurlPtr<CURLU> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::unexpected("invalid URL: " + url);
  char* rawScheme = nullptr;
  char* rawHost = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &rawScheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &rawHost, 0);
  CurlPtr<char> scheme(rawScheme), host(rawHost);
  if (!scheme || !host) return std::unexpected("invalid URL: " + url);
  ProxyChoice choice;
  if (IsLoopbackHost(host.get())) return choice;
  bool https = strcasecmp(scheme.get(), "https") == 0;
  choice.proxy = https ? FirstEnv("HTTPS_PROXY", "https_proxy") : FirstEnv("HTTP_PROXY", "http_proxy");
  choice.noProxy = FirstEnv("NO_PROXY", "no_proxy");
  return choice;
}

bool HasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

std::expected<HttpResponse, std::string> HttpPost(const HttpRequest& request) {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto proxy = ChooseProxy(request.url);
  if (!proxy) return std::unexpected(proxy.error());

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
  HttpResponse response;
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
  curl_easy_setopt(c, CURLOPT_PROXY, proxy->proxy.c_str());  // "" also stops libcurl's own lookup
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy->noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);

  CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) {
    std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
    return std::unexpected("Post \"" + request.url + "\": " + detail);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace orv::platform
