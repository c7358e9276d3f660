// The configuration download on Windows with WinHTTP. The request matches the Linux client's header
// for header: the caller's headers, the offer of gzip (decoded here with zlib, as WinHTTP's own
// decoding is missing before Windows 8.1 and under wine), and what WinHTTP adds by itself (Host,
// Content-Length, Connection). No Accept header (no accept types), no cookies, no User-Agent. Proxies come from the environment only: the session
// is opened without any proxy, and a proxy named by HTTPS_PROXY / HTTP_PROXY is set per request.
#include <windows.h>
#include <winhttp.h>

#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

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
  DWORD left = MillisecondsLeft(deadline);
  return WinHttpSetTimeouts(request, static_cast<int>(left), static_cast<int>(left), static_cast<int>(left),
                            static_cast<int>(left)) &&
         WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
}

// WinHTTP's own limits apply per step. The watchdog bounds the whole exchange: at the deadline it
// closes the request handle, which makes a blocked WinHTTP call on the caller's thread return.
class Watchdog {
 public:
  Watchdog(HINTERNET request, std::chrono::steady_clock::time_point deadline) : request_(request) {
    thread_ = std::thread([this, deadline] {
      std::unique_lock lock(mutex_);
      if (!done_.wait_until(lock, deadline, [this] { return finished_; })) {
        expired_ = true;
        WinHttpCloseHandle(std::exchange(request_, nullptr));
      }
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
    if (request_) WinHttpCloseHandle(request_);
  }
  bool Expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  HINTERNET request_;
  bool finished_ = false;
  bool expired_ = false;
  std::thread thread_;
};

std::expected<std::string, std::string> Gunzip(const std::string& compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::unexpected("gzip: cannot start decoding");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string plain;
  char chunk[16 * 1024];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    plain.append(chunk, sizeof chunk - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;  // input ended early
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return std::unexpected("gzip: invalid or truncated body");
  return plain;
}

}  // namespace

std::expected<HttpResponse, std::string> HttpPost(const HttpRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  const std::string context = "Post \"" + request.url + "\": ";
  auto fail = [&](std::string text) { return std::unexpected(context + text); };

  UrlParts url;
  if (!ParseUrl(request.url, url)) return fail("unsupported URL");
  // Refused before any request exists, so without the request's name, as on the other platforms.
  for (const auto& [name, value] : request.headers)
    if (auto error = CheckHeader(name, value); !error.empty()) return std::unexpected(error);

  // A fresh session per download, opened with the environment's proxy or none at all: WinHTTP never
  // looks at the system's proxy settings then.
  const std::string proxy = ProxyFromEnvironment(request.url, [](const char* name) { return GetEnv(name); });
  std::wstring proxyServer;
  if (!proxy.empty()) {
    UrlParts proxyParts;
    if (!ParseUrl(proxy, proxyParts) || proxyParts.scheme != "http") return fail("unsupported proxy " + proxy);
    const std::string host =
        proxyParts.host.find(':') != std::string::npos ? "[" + proxyParts.host + "]" : proxyParts.host;
    proxyServer = win::Widen(host) + L":" + std::to_wstring(proxyParts.port);
  }
  InternetHandle session(proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                                     WINHTTP_NO_PROXY_BYPASS, 0)
                                       : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyServer.c_str(),
                                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(WinHttpErrorText(GetLastError()));
  InternetHandle connection(
      WinHttpConnect(session.get(), win::Widen(url.host).c_str(), static_cast<INTERNET_PORT>(url.port), 0));
  if (!connection) return fail(WinHttpErrorText(GetLastError()));
  HINTERNET http = WinHttpOpenRequest(connection.get(), L"POST", win::Widen(url.pathAndQuery).c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
  if (!http) return fail(WinHttpErrorText(GetLastError()));
  Watchdog watchdog(http, deadline);
  auto failLast = [&]() {
    const DWORD error = GetLastError();
    // Each step's own limit is the time left, so it can fire just before the watchdog does; wine's
    // WinHTTP then reports the socket's WSAETIMEDOUT instead of its own time-out code.
    constexpr DWORD kSocketTimedOut = 10060;
    if (watchdog.Expired() || error == ERROR_WINHTTP_TIMEOUT || error == kSocketTimedOut)
      return fail("timed out after " + std::to_string(request.timeout.count()) + " ms");
    return fail(WinHttpErrorText(error));
  };

  // No cookies, and redirects are not followed (as on Linux): any status other than 200 is a refusal.
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  DWORD noRedirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(http, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies) ||
      !WinHttpSetOption(http, WINHTTP_OPTION_REDIRECT_POLICY, &noRedirects, sizeof noRedirects))
    return failLast();

  std::wstring headers;
  for (const auto& [name, value] : request.headers) headers += Latin1(name) + L": " + Latin1(value) + L"\r\n";
  headers += L"Accept-Encoding: gzip\r\n";
  if (!WinHttpAddRequestHeaders(http, headers.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD))
    return failLast();

  if (!LimitTo(http, deadline)) return failLast();
  const DWORD bodySize = static_cast<DWORD>(request.body.size());
  if (!WinHttpSendRequest(http, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          bodySize ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA, bodySize,
                          bodySize, 0) ||
      !WinHttpReceiveResponse(http, nullptr))
    return failLast();

  HttpResponse response;
  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!WinHttpQueryHeaders(http, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
    return failLast();
  response.status = static_cast<int>(status);
  wchar_t encoding[64] = {};
  DWORD encodingSize = sizeof encoding;
  const bool gzipped = WinHttpQueryHeaders(http, WINHTTP_QUERY_CONTENT_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX,
                                           encoding, &encodingSize, WINHTTP_NO_HEADER_INDEX) &&
                       _wcsicmp(encoding, L"gzip") == 0;

  char buffer[16 * 1024];
  for (;;) {
    if (!LimitTo(http, deadline)) return failLast();
    DWORD got = 0;
    if (!WinHttpReadData(http, buffer, sizeof buffer, &got)) return failLast();
    if (got == 0) break;
    response.body.append(buffer, got);
  }
  if (watchdog.Expired()) return fail("timed out after " + std::to_string(request.timeout.count()) + " ms");
  // A reply that ends before its announced length is a failed transfer, not a shorter body (wine's
  // WinHTTP reports the early close as the end of the data). 204 and 304 replies have no body,
  // whatever their Content-Length says.
  wchar_t announced[32] = {};
  DWORD announcedSize = sizeof announced;
  const bool mayHaveBody = response.status != 204 && response.status != 304 && response.status >= 200;
  if (mayHaveBody && WinHttpQueryHeaders(http, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                                         announced, &announcedSize, WINHTTP_NO_HEADER_INDEX)) {
    const unsigned long long length = std::wcstoull(announced, nullptr, 10);
    if (response.body.size() < length)
      return fail("transfer closed with " + std::to_string(length - response.body.size()) +
                  " bytes remaining to read");
  }

  if (gzipped) {
    auto decoded = Gunzip(response.body);
    if (!decoded) return fail(decoded.error());
    response.body = std::move(*decoded);
  }
  return response;
}

}  // namespace orv::platform
