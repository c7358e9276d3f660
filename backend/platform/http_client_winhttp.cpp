// The configuration download on Windows with WinHTTP. The request matches the Linux client's header
// for header: the caller's headers, then only what WinHTTP adds by itself (Host, Content-Length,
// Connection, and Accept-Encoding: gzip with transparent decoding). No Accept header (no accept
// types), no cookies, no User-Agent of our own. Proxies come from the environment only: the session
// is opened without any proxy, and a proxy named by HTTPS_PROXY / HTTP_PROXY is set per request.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <string_view>

#include "env.h"
#include "http_client.h"
#include "proxy_env.h"
#include "win_util.h"

namespace orv::platform {

namespace {

class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle_) WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

std::string WinHttpErrorText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST)
    return win::ErrorText(code, GetModuleHandleW(L"winhttp.dll"));
  return win::ErrorText(code);
}

// Header bytes as WinHTTP sends them: one wide character per byte.
std::wstring Latin1(std::string_view bytes) {
  std::wstring wide;
  wide.reserve(bytes.size());
  for (const unsigned char c : bytes) wide.push_back(static_cast<wchar_t>(c));
  return wide;
}

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// A header name must be a token and a value must not break the header block: a token from a page
// carrying a line end would otherwise add headers of its own.
std::string CheckHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return "invalid header field name \"\"";
  for (const unsigned char c : name)
    if (!IsTokenChar(c)) return "invalid header field name \"" + name + "\"";
  for (const unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return "invalid header field value for \"" + name + "\"";
  return {};
}

DWORD MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 1 : static_cast<DWORD>(std::min<std::int64_t>(left.count(), 0x7fffffff));
}

// WinHTTP's time limits apply per step; setting each to what is left of the whole bounds the
// exchange from connecting to the end of the body.
bool LimitTo(HINTERNET request, std::chrono::steady_clock::time_point deadline) {
  const int left = static_cast<int>(MillisecondsLeft(deadline));
  return WinHttpSetTimeouts(request, left, left, left, left);
}

}  // namespace

std::expected<HttpResponse, std::string> HttpPost(const HttpRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  const std::string context = "Post \"" + request.url + "\": ";
  auto fail = [&](std::string text) { return std::unexpected(context + text); };
  auto failLast = [&]() { return std::unexpected(context + WinHttpErrorText(GetLastError())); };

  UrlParts url;
  if (!ParseUrl(request.url, url)) return fail("unsupported URL");
  for (const auto& [name, value] : request.headers)
    if (auto error = CheckHeader(name, value); !error.empty()) return fail(error);

  std::string proxy = ProxyFromEnvironment(request.url, [](const char* name) { return GetEnv(name); });
  UrlParts proxyParts;
  if (!proxy.empty() && (!ParseUrl(proxy, proxyParts) || proxyParts.scheme != "http"))
    return fail("proxyconnect: unsupported proxy " + proxy);

  InternetHandle session(
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failLast();
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression))
    return failLast();

  InternetHandle connection(
      WinHttpConnect(session.get(), win::Widen(url.host).c_str(), static_cast<INTERNET_PORT>(url.port), 0));
  if (!connection) return failLast();
  InternetHandle http(WinHttpOpenRequest(connection.get(), L"POST", win::Widen(url.pathAndQuery).c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (!http) return failLast();

  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(http.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies)) return failLast();
  std::wstring proxyServer;
  if (!proxy.empty()) {
    proxyServer = win::Widen(proxyParts.host.find(':') != std::string::npos ? "[" + proxyParts.host + "]"
                                                                            : proxyParts.host) +
                  L":" + std::to_wstring(proxyParts.port);
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyServer.data(), nullptr};
    if (!WinHttpSetOption(http.get(), WINHTTP_OPTION_PROXY, &info, sizeof info)) return failLast();
  }

  std::wstring headers;
  for (const auto& [name, value] : request.headers) headers += Latin1(name) + L": " + Latin1(value) + L"\r\n";
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(http.get(), headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD))
    return failLast();

  if (!LimitTo(http.get(), deadline)) return failLast();
  const DWORD bodySize = static_cast<DWORD>(request.body.size());
  if (!WinHttpSendRequest(http.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          bodySize ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA, bodySize,
                          bodySize, 0) ||
      !WinHttpReceiveResponse(http.get(), nullptr))
    return failLast();

  HttpResponse response;
  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!WinHttpQueryHeaders(http.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
    return failLast();
  response.status = static_cast<int>(status);

  char buffer[16 * 1024];
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail(WinHttpErrorText(ERROR_WINHTTP_TIMEOUT));
    if (!LimitTo(http.get(), deadline)) return failLast();
    DWORD got = 0;
    if (!WinHttpReadData(http.get(), buffer, sizeof buffer, &got)) return failLast();
    if (got == 0) break;
    response.body.append(buffer, got);
  }
  return response;
}

}  // namespace orv::platform
