// The configuration download on Windows with WinHTTP. The request matches the Linux client's header
// for header: the caller's headers, the offer of gzip (decoded here with zlib, as WinHTTP's own
// decoding is missing before Windows 8.1 and under wine), and what WinHTTP adds by itself (Host,
// Content-Length, Connection). No Accept header (no accept types), no cookies, no User-Agent.
// Proxies come from the environment only: the session is opened with the proxy that HTTPS_PROXY /
// HTTP_PROXY name for this address, or with none, so WinHTTP never looks at the system's settings.
// The decoded body is held up to the request's limit and no further; a body that ends before its
// framing says is an error, never a shorter body.
#include <windows.h>
#include <winhttp.h>

#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "encoding.h"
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
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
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

std::string LargerThan(std::size_t limit) {
  return "the reply body is larger than " + std::to_string(limit) + " bytes";
}

// Decodes a gzip body as it arrives, so that a small reply which decodes to gigabytes is refused once
// the decoded bytes pass the limit, without holding more than that.
class GzipDecoder {
 public:
  GzipDecoder() : started_(inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK) {}
  ~GzipDecoder() {
    if (started_) inflateEnd(&stream_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  std::expected<void, std::string> Feed(std::string_view data, std::string& out, std::size_t limit) {
    if (!started_) return std::unexpected("gzip: cannot start decoding");
    if (ended_) return {};  // what follows the stream is ignored
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    char chunk[16 * 1024];
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(chunk);
      stream_.avail_out = sizeof chunk;
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return std::unexpected(kInvalid);
      const std::size_t produced = sizeof chunk - stream_.avail_out;
      if (out.size() + produced > limit) return std::unexpected(LargerThan(limit));
      out.append(chunk, produced);
      if (result == Z_STREAM_END) {
        ended_ = true;
        return {};
      }
      if (result == Z_BUF_ERROR) return {};  // all input taken, no output pending
    } while (stream_.avail_in > 0 || stream_.avail_out == 0);
    return {};
  }
  // The whole stream must have arrived.
  std::expected<void, std::string> Finish() const {
    if (!ended_) return std::unexpected(kInvalid);
    return {};
  }

 private:
  static constexpr const char* kInvalid = "gzip: invalid or truncated body";
  z_stream stream_{};
  bool started_;
  bool ended_ = false;
};

// "%40" → "@", as curl reads the user and password of a proxy's address.
std::string PercentDecoded(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto high = i + 2 < text.size() ? encoding::HexValue(text[i + 1]) : std::nullopt;
    const auto low = i + 2 < text.size() ? encoding::HexValue(text[i + 2]) : std::nullopt;
    if (text[i] == '%' && high && low) {
      plain.push_back(static_cast<char>(*high * 16 + *low));
      i += 2;
    } else {
      plain.push_back(text[i]);
    }
  }
  return plain;
}

// A proxy's address without its user and password, for error texts.
std::string WithoutCredentials(const std::string& proxy) {
  const auto schemeEnd = proxy.find("://");
  const auto hostStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const auto authorityEnd = proxy.find_first_of("/?#", hostStart);
  const auto at = proxy.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
  if (at == std::string::npos || at < hostStart) return proxy;
  return proxy.substr(0, hostStart) + proxy.substr(at + 1);
}

struct Proxy {
  std::wstring server;  // host:port as WinHTTP takes it
  std::optional<std::pair<std::wstring, std::wstring>> credentials;
};

// The environment's proxy for `url`, none for a direct connection. WinHTTP speaks plain HTTP to every
// proxy (it sends a clear-text CONNECT even to an address written https://), so a proxy that must be
// reached over TLS is refused rather than sent our request in clear or passed by.
std::expected<std::optional<Proxy>, std::string> ProxyFor(const std::string& url) {
  const std::string named = ProxyFromEnvironment(url, [](const char* name) { return GetEnv(name); });
  if (named.empty()) return std::nullopt;
  UrlParts parts;
  if (!ParseUrl(named, parts))
    return std::unexpected("proxy " + WithoutCredentials(named) + ": unsupported proxy address");
  const std::string host = parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
  const std::string shown = parts.scheme + "://" + host + ":" + std::to_string(parts.port);
  if (parts.scheme != "http")
    return std::unexpected("proxy " + shown + ": WinHTTP cannot reach a proxy over TLS; name it with http://");
  Proxy proxy{win::Widen(host) + L":" + std::to_wstring(parts.port), std::nullopt};
  if (!parts.userInfo.empty()) {
    const auto colon = parts.userInfo.find(':');
    proxy.credentials.emplace(
        win::Widen(PercentDecoded(parts.userInfo.substr(0, colon))),
        colon == std::string::npos ? std::wstring() : win::Widen(PercentDecoded(parts.userInfo.substr(colon + 1))));
  }
  return proxy;
}

// The whole exchange, on the calling thread. `request.cancel` here is the worker's own flag.
std::expected<HttpResponse, std::string> Exchange(const HttpRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  const std::string context = "Post \"" + request.url + "\": ";
  auto fail = [&](std::string text) { return std::unexpected(context + text); };
  auto cancelled = [&] { return request.cancel && request.cancel->load(); };

  UrlParts url;
  if (!ParseUrl(request.url, url)) return fail("unsupported URL");
  // Refused before any request exists, so without the request's name, as on the other platforms.
  for (const auto& [name, value] : request.headers)
    if (auto error = CheckHeader(name, value); !error.empty()) return std::unexpected(error);

  // A fresh session per download, opened with the environment's proxy or none at all.
  auto proxy = ProxyFor(request.url);
  if (!proxy) return fail(proxy.error());
  InternetHandle session(
      *proxy
          ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, (*proxy)->server.c_str(), WINHTTP_NO_PROXY_BYPASS, 0)
          : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(WinHttpErrorText(GetLastError()));
  InternetHandle connection(
      WinHttpConnect(session.get(), win::Widen(url.host).c_str(), static_cast<INTERNET_PORT>(url.port), 0));
  if (!connection) return fail(WinHttpErrorText(GetLastError()));
  // The request handle is used on this thread only and closed only when this function returns: no
  // other thread closes it to cut a blocked call short (closing to cancel is documented for
  // asynchronous requests; here a call still running could use a handle already closed). Each step is
  // bounded by what is left of the whole time instead, and a cancelled caller does not wait for it.
  InternetHandle requestHandle(WinHttpOpenRequest(connection.get(), L"POST", win::Widen(url.pathAndQuery).c_str(),
                                                  nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                  url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (!requestHandle) return fail(WinHttpErrorText(GetLastError()));
  const HINTERNET http = requestHandle.get();
  const std::string timedOut = "timed out after " + std::to_string(request.timeout.count()) + " ms";
  auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
  auto failLast = [&]() {
    const DWORD error = GetLastError();
    if (cancelled()) return fail(kCancelledText);
    // Each step's own limit is the time left; wine's WinHTTP reports a step that ran out as the
    // socket's WSAETIMEDOUT instead of its own time-out code.
    constexpr DWORD kSocketTimedOut = 10060;
    if (expired() || error == ERROR_WINHTTP_TIMEOUT || error == kSocketTimedOut) return fail(timedOut);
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

  // The proxy's user and password go to the proxy with Basic, as curl sends them: offered before the
  // first request, and given again when the proxy asks for them (a CONNECT is answered only that way).
  auto offerProxyCredentials = [&] {
    return WinHttpSetCredentials(http, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                 (*proxy)->credentials->first.c_str(), (*proxy)->credentials->second.c_str(), nullptr);
  };
  const bool proxyCredentials = *proxy && (*proxy)->credentials;
  if (proxyCredentials) offerProxyCredentials();

  HttpResponse response;
  const DWORD bodySize = static_cast<DWORD>(request.body.size());
  for (int attempt = 0;; ++attempt) {
    if (cancelled()) return fail(kCancelledText);
    if (expired()) return fail(timedOut);
    if (!LimitTo(http, deadline)) return failLast();
    if (!WinHttpSendRequest(http, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            bodySize ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA, bodySize,
                            bodySize, 0) ||
        !WinHttpReceiveResponse(http, nullptr))
      return failLast();
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (!WinHttpQueryHeaders(http, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
      return failLast();
    response.status = static_cast<int>(status);
    DWORD supported = 0, first = 0, target = 0;
    if (response.status != HTTP_STATUS_PROXY_AUTH_REQ || !proxyCredentials || attempt > 0 ||
        !WinHttpQueryAuthSchemes(http, &supported, &first, &target) || !(supported & WINHTTP_AUTH_SCHEME_BASIC) ||
        !offerProxyCredentials())
      break;  // any answer but a proxy's first request for the credentials we have
  }

  wchar_t encoding[64] = {};
  DWORD encodingSize = sizeof encoding;
  const bool gzipped = WinHttpQueryHeaders(http, WINHTTP_QUERY_CONTENT_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX, encoding,
                                           &encodingSize, WINHTTP_NO_HEADER_INDEX) &&
                       _wcsicmp(encoding, L"gzip") == 0;
  GzipDecoder decoder;
  const std::size_t limit = request.maxBodyBytes;
  unsigned long long received = 0;  // as sent, before decoding
  char buffer[16 * 1024];
  for (;;) {
    if (cancelled()) return fail(kCancelledText);
    if (expired()) return fail(timedOut);
    if (!LimitTo(http, deadline)) return failLast();
    DWORD got = 0;
    if (!WinHttpReadData(http, buffer, sizeof buffer, &got)) return failLast();
    if (got == 0) break;
    received += got;
    if (gzipped) {
      if (auto fed = decoder.Feed(std::string_view(buffer, got), response.body, limit); !fed) return fail(fed.error());
    } else {
      if (response.body.size() + got > limit) return fail(LargerThan(limit));
      response.body.append(buffer, got);
    }
  }
  if (cancelled()) return fail(kCancelledText);
  // A reply that ends before its announced length is a failed transfer, not a shorter body (wine's
  // WinHTTP reports the early close as the end of the data). 204 and 304 replies have no body,
  // whatever their Content-Length says. A chunked reply cut short is WinHTTP's own read error.
  wchar_t announced[32] = {};
  DWORD announcedSize = sizeof announced;
  const bool mayHaveBody = response.status != 204 && response.status != 304 && response.status >= 200;
  if (mayHaveBody && WinHttpQueryHeaders(http, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, announced,
                                         &announcedSize, WINHTTP_NO_HEADER_INDEX)) {
    const unsigned long long length = std::wcstoull(announced, nullptr, 10);
    if (received < length)
      return fail("transfer closed with " + std::to_string(length - received) + " bytes remaining to read");
  }
  if (gzipped && mayHaveBody && received > 0)
    if (auto finished = decoder.Finish(); !finished) return fail(finished.error());
  return response;
}

}  // namespace

// The exchange runs on a worker thread of its own, and a cancellation returns without waiting for it.
// The abandoned worker owns copies of everything it uses, stops before its next step, and a step it
// is blocked in ends by the request's time limit at the latest.
std::expected<HttpResponse, std::string> HttpPost(const HttpRequest& request) {
  const std::string cancelledError = "Post \"" + request.url + "\": " + kCancelledText;
  auto callerCancelled = [&] { return request.cancel && request.cancel->load(); };
  if (callerCancelled()) return std::unexpected(cancelledError);

  struct Shared {
    HttpRequest request;
    std::atomic<bool> abandoned{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<std::expected<HttpResponse, std::string>> result;
  };
  auto shared = std::make_shared<Shared>();
  shared->request = request;
  shared->request.cancel = &shared->abandoned;
  std::thread worker;
  try {
    worker = std::thread([shared] {
      auto result = Exchange(shared->request);
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->finished.notify_all();
    });
  } catch (const std::system_error&) {
    return Exchange(shared->request);  // no thread to spare: the exchange ends by its time limit
  }

  std::unique_lock lock(shared->mutex);
  auto done = [&] { return shared->result.has_value(); };
  if (!request.cancel) shared->finished.wait(lock, done);
  // Nobody signals the caller's flag: it is looked at every few milliseconds.
  while (!shared->finished.wait_for(lock, std::chrono::milliseconds(20), done) && !callerCancelled()) {
  }
  if (callerCancelled()) {
    shared->abandoned = true;
    worker.detach();
    return std::unexpected(cancelledError);
  }
  lock.unlock();
  worker.join();  // it has its result and is at its very end
  return std::move(*shared->result);
}

}  // namespace orv::platform
