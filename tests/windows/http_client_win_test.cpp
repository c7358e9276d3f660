// The configuration download's HTTP client on Windows (WinHTTP), against loopback servers made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "win_test_support.h"  // winsock2.h before windows.h

#include <psapi.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "http_client.h"
#include "gzip.h"
#include "loopback_server.h"
#include "test_support.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using test::Gzip;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Reply(std::string_view status, std::string_view extraHeaders, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "Connection: close\r\n\r\n" + std::string(body);
}

HttpRequest ConfigRequest(int port, std::string token) {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/hdc/api/vnet/config/client";
  request.headers = {{"Authorization", std::move(token)}, {"Content-Type", "application/json"}};
  request.body = R"({"device_type":"Kilnpod","device_id":"\u003cmac\u003e","client_id":"guid"})";
  request.timeout = 10s;
  return request;
}

// Header names in the order sent, lower case, with their values.
std::vector<std::pair<std::string, std::string>> Headers(const std::string& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t at = request.find("\r\n") + 2;
  const std::size_t end = request.find("\r\n\r\n");
  while (at < end) {
    const std::size_t lineEnd = request.find("\r\n", at);
    const std::string line = request.substr(at, lineEnd - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers.emplace_back(name, value);
    at = lineEnd + 2;
  }
  return headers;
}

std::optional<std::string> HeaderOf(const std::string& request, std::string_view name) {
  for (const auto& [key, value] : Headers(request))
    if (key == name) return value;
  return std::nullopt;
}

// A gzip stream of `mebibytes` MiB of zeros, made without compressing them all: after a full flush a
// deflate block refers to nothing before it, so the block of one MiB can be repeated; the trailer's
// checksum is combined from the block's.
std::string GzipOfZeros(std::size_t mebibytes) {
  const std::string zeros(1 << 20, '\0');
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  auto deflated = [&](std::string_view in, int flush) {
    std::string out(deflateBound(&stream, static_cast<uLong>(in.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, flush);
    out.resize(out.size() - stream.avail_out);
    return out;
  };
  std::string packed = deflated(zeros, Z_FULL_FLUSH);  // with the gzip header
  const std::string block = deflated(zeros, Z_FULL_FLUSH);
  for (std::size_t i = 1; i < mebibytes; ++i) packed += block;
  packed += deflated({}, Z_FINISH);
  deflateEnd(&stream);
  const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong crc = blockCrc;
  for (std::size_t i = 1; i < mebibytes; ++i) crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(zeros.size()));
  const std::uint32_t size = static_cast<std::uint32_t>(mebibytes << 20);
  for (int i = 0; i < 4; ++i) {
    packed[packed.size() - 8 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    packed[packed.size() - 4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  return packed;
}

std::size_t PeakMemory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return std::max(counters.PeakWorkingSetSize, counters.PeakPagefileUsage);
}

// ---- the request -----------------------------------------------------------------------------------

TEST(WindowsHttp, SendsExactlyTheRequestOfTheLinuxClient) {
  test::OneShotHttpServer server(Reply("200 OK", "Content-Type: text/yaml\r\n", "pki:\n  cert: plain\n"));
  const HttpRequest request = ConfigRequest(server.port(), "member-token");
  auto response = HttpPost(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "pki:\n  cert: plain\n");

  const std::string raw = server.Request();
  EXPECT_TRUE(raw.starts_with("POST /hdc/api/vnet/config/client HTTP/1.1\r\n")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + request.body)) << raw;
  std::map<std::string, std::string> seen;
  for (const auto& [name, value] : Headers(raw)) {
    EXPECT_FALSE(seen.contains(name)) << "twice: " << name;
    seen[name] = value;
  }
  EXPECT_EQ(seen["authorization"], "member-token");
  EXPECT_EQ(seen["content-type"], "application/json");
  EXPECT_EQ(seen["content-length"], std::to_string(request.body.size()));
  EXPECT_EQ(seen["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen["accept-encoding"], "gzip");
  // Nothing else but what the stack needs by itself.
  for (const auto& [name, value] : seen)
    EXPECT_TRUE(name == "authorization" || name == "content-type" || name == "content-length" || name == "host" ||
                name == "accept-encoding" || name == "connection")
        << "unexpected header " << name << ": " << value;
}

TEST(WindowsHttp, EmptyTokenIsSentAsAnEmptyAuthorizationHeader) {
  test::OneShotHttpServer server(Reply("200 OK", "", ""));
  auto response = HttpPost(ConfigRequest(server.port(), ""));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(HeaderOf(server.Request(), "authorization"), "");
}

TEST(WindowsHttp, HeaderValueWithALineBreakIsRefusedBeforeSending) {
  test::OneShotHttpServer server(Reply("200 OK", "", "x"));
  auto response = HttpPost(ConfigRequest(server.port(), "t\r\nX-Injected: 1"));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("invalid header field value for \"Authorization\""), std::string::npos);
}

// ---- the reply -------------------------------------------------------------------------------------

TEST(WindowsHttp, GzipReplyIsDecoded) {
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\xc8\xce\xb4\xe2\x52\x50\x48\x4e\x2d\x2a\xb1\x52\x48\x2b"
      "\xca\xcf\x55\x48\x54\x48\xaf\xca\x2c\x50\x28\x4a\x2d\xc8\xa9\xe4\x02\x00\x62\xd1\xc0\x72\x1f\x00\x00\x00";
  test::OneShotHttpServer server(Reply("200 OK", "Content-Encoding: gzip\r\n", std::string_view(kGzip, 51)));
  auto response = HttpPost(ConfigRequest(server.port(), "t"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "pki:\n  cert: from a gzip reply\n");

  // Many reads' worth, decoded piece by piece.
  test::OneShotHttpServer large(Reply("200 OK", "Content-Encoding: gzip\r\n", GzipOfZeros(3)));
  HttpRequest request = ConfigRequest(large.port(), "t");
  request.maxBodyBytes = 3 << 20;
  auto zeros = HttpPost(request);
  ASSERT_TRUE(zeros) << zeros.error();
  EXPECT_EQ(zeros->body, std::string(3 << 20, '\0'));
}

TEST(WindowsHttp, OtherStatusesAreResponsesNotErrors) {
  for (const char* status : {"401 Unauthorized", "500 Internal Server Error", "204 No Content", "302 Found"}) {
    test::OneShotHttpServer server(Reply(status, "Location: http://127.0.0.1:1/elsewhere\r\n", "no"));
    auto response = HttpPost(ConfigRequest(server.port(), "t"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, std::stoi(status)) << "redirects are not followed";
  }
}

TEST(WindowsHttp, ChunkedReplyIsJoined) {
  test::OneShotHttpServer server(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "4\r\npki:\r\n8\r\n cert: x\r\n0\r\n\r\n");
  auto response = HttpPost(ConfigRequest(server.port(), "t"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "pki: cert: x");
}

TEST(WindowsHttp, AReplyCutShortOfItsFramingIsAnError) {
  const std::string gzip = Gzip("pki:\n  cert: a gzip reply that is cut off before its end\n");
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"Content-Length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npki:\n  cert: |\n    only part"},
      {"gzip stream cut, framed by Content-Length",
       Reply("200 OK", "Content-Encoding: gzip\r\n", gzip.substr(0, gzip.size() - 12))},
      {"gzip stream cut, framed by the connection's end",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + gzip.substr(0, gzip.size() - 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::OneShotHttpServer server(c.reply);
    const HttpRequest request = ConfigRequest(server.port(), "t");
    auto response = HttpPost(request);
    ASSERT_FALSE(response) << "body: " << response->body;
    EXPECT_THAT(response.error(), StartsWith("Post \"" + request.url + "\": "));
  }
}

TEST(WindowsHttp, AChunkedReplyCutShortIsAnError) {
  if (test::UnderWine())
    GTEST_SKIP() << "wine's WinHTTP takes a chunked reply cut short by the connection's end as complete, and WinHTTP "
                    "shows no chunk framing to its caller; Windows' WinHTTP checks it itself";
  for (const char* cut : {"4\r\npki:\r\n8\r\n cert: x\r\n", "20\r\npki:\n  cert"}) {  // at a chunk's end; inside one
    SCOPED_TRACE(cut);
    test::OneShotHttpServer server(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + cut);
    const HttpRequest request = ConfigRequest(server.port(), "t");
    auto response = HttpPost(request);
    ASSERT_FALSE(response) << "body: " << response->body;
    EXPECT_THAT(response.error(), StartsWith("Post \"" + request.url + "\": "));
  }
}

TEST(WindowsHttp, AReplyLargerThanTheLimitIsRefused) {
  const std::string large(70 * 1024, 'y');
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < large.size(); at += 4096) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", std::min<std::size_t>(4096, large.size() - at));
    chunked += size + large.substr(at, 4096) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool accepted;
  } cases[] = {
      {"exactly the limit", Reply("200 OK", "", large.substr(0, 64 * 1024)), true},
      {"one byte more", Reply("200 OK", "", large.substr(0, 64 * 1024 + 1)), false},
      {"more, chunked", chunked, false},
      {"more, without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + large, false},
      {"a small gzip reply that decodes to more", Reply("200 OK", "Content-Encoding: gzip\r\n", GzipOfZeros(1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::OneShotHttpServer server(c.reply);
    HttpRequest request = ConfigRequest(server.port(), "t");
    request.maxBodyBytes = 64 * 1024;
    auto response = HttpPost(request);
    if (c.accepted) {
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->body.size(), 64u * 1024);
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error(), "Post \"" + request.url + "\": the reply body is larger than 65536 bytes");
    }
  }
}

TEST(WindowsHttp, AGzipBombIsRefusedWithoutBeingHeld) {
  // About 1 MB on the wire that would decode to 1 GiB.
  const std::string bomb = GzipOfZeros(1024);
  ASSERT_LT(bomb.size(), 1500u * 1024);
  test::OneShotHttpServer server(Reply("200 OK", "Content-Encoding: gzip\r\n", bomb));
  const HttpRequest request = ConfigRequest(server.port(), "t");  // the default limit, 1 MiB
  const std::size_t peakBefore = PeakMemory();
  auto response = HttpPost(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "Post \"" + request.url + "\": the reply body is larger than 1048576 bytes");
  EXPECT_LT(PeakMemory(), peakBefore + 64 * 1024 * 1024);
}

// ---- time limit and cancellation -------------------------------------------------------------------

TEST(WindowsHttp, SilentServerEndsInATimeoutError) {
  test::OneShotHttpServer server("");
  HttpRequest request = ConfigRequest(server.port(), "t");
  request.timeout = 700ms;
  const auto start = std::chrono::steady_clock::now();
  auto response = HttpPost(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "Post \"" + request.url + "\": timed out after 700 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WindowsHttp, CancellingEndsTheExchangeSoon) {
  struct Case {
    const char* name;
    std::string reply;  // sent before the server stalls
  } cases[] = {
      {"waiting for the reply", ""},
      {"in the middle of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npki:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::OneShotHttpServer server(c.reply, /*thenStall=*/true);
    std::atomic<bool> cancel{false};
    HttpRequest request = ConfigRequest(server.port(), "t");
    request.timeout = 60s;
    request.cancel = &cancel;
    std::thread canceller([&] {
      server.WaitForRequest();
      std::this_thread::sleep_for(100ms);
      cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto response = HttpPost(request);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "Post \"" + request.url + "\": " + kCancelledText);
    EXPECT_LT(took, 5s);
  }
}

TEST(WindowsHttp, AnAlreadyCancelledRequestIsNotSent) {
  test::OneShotHttpServer server(Reply("200 OK", "", "x"));
  std::atomic<bool> cancel{true};
  HttpRequest request = ConfigRequest(server.port(), "t");
  request.cancel = &cancel;
  auto response = HttpPost(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "Post \"" + request.url + "\": " + kCancelledText);
}

TEST(WindowsHttp, NoListenerIsATransportError) {
  int port = 0;
  {
    test::OneShotHttpServer closed("");
    port = closed.port();
  }
  auto response = HttpPost(ConfigRequest(port, "t"));
  EXPECT_FALSE(response);
}

// ---- proxies from the environment ------------------------------------------------------------------

// Sets a variable for one test and takes it away again.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::string& value) : name_(name) {
    SetEnvironmentVariableW(name, std::wstring(value.begin(), value.end()).c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

TEST(WindowsHttp, ProxyFromTheEnvironmentCarriesTheRequest) {
  test::OneShotHttpServer proxy(Reply("200 OK", "", "via proxy"));
  ScopedEnv env(L"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  HttpRequest request = ConfigRequest(0, "t");
  request.url = "http://cloud.example/hdc/api/vnet/config/client";  // never resolved: the proxy takes it
  auto response = HttpPost(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "via proxy");
  const std::string raw = proxy.Request();  // the absolute form, with or without the default port
  EXPECT_TRUE(raw.starts_with("POST http://cloud.example") &&
              raw.find("/hdc/api/vnet/config/client HTTP/1.1\r\n") < raw.find("\r\n"))
      << raw;
  EXPECT_EQ(HeaderOf(raw, "proxy-authorization"), std::nullopt);
}

// A loopback proxy that wants Basic credentials, as most do that have any.
test::LoopbackServer::Handler InsistingProxy(bool tunnel) {
  return [tunnel](const test::ReceivedRequest& received, test::Reply& reply) {
    if (!received.Header("Proxy-Authorization")) {
      reply.status = 407;
      reply.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"proxy\"");
    } else if (tunnel) {
      reply.status = 403;  // the tunnel is not opened: this stand-in speaks no TLS
    } else {
      reply.SetContent("ok", "text/plain");
    }
  };
}

TEST(WindowsHttp, ProxyCredentialsFromTheEnvironmentAreSentToTheProxy) {
  // As curl does: the user and password of the proxy's address, percent-decoded, with Basic.
  struct Case {
    const char* userInfo;
    const char* expected;  // base64 of the decoded "user:password"
  } cases[] = {
      {"alice:s3cret", "YWxpY2U6czNjcmV0"},
      {"bob%40corp:p%3Aw%25d", "Ym9iQGNvcnA6cDp3JWQ="},  // bob@corp, p:w%d
      {"carol", "Y2Fyb2w6"},                             // no password
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userInfo);
    test::LoopbackServer proxy(InsistingProxy(false));
    ScopedEnv env(L"HTTP_PROXY", std::string("http://") + c.userInfo + "@127.0.0.1:" + std::to_string(proxy.port()));
    HttpRequest request = ConfigRequest(0, "t");
    request.url = "http://cloud.example/hdc/api/vnet/config/client";
    auto response = HttpPost(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "ok");
    const auto received = proxy.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().Header("Proxy-Authorization"), std::string("Basic ") + c.expected);
  }
}

TEST(WindowsHttp, ProxyCredentialsOpenTheTunnelOfAnHttpsRequest) {
  if (test::UnderWine())
    GTEST_SKIP() << "wine's WinHTTP ends the exchange when a CONNECT is answered 407 instead of handing the answer "
                    "over, so this runs on Windows only";
  test::LoopbackServer proxy(InsistingProxy(true));
  ScopedEnv env(L"HTTPS_PROXY", "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
  HttpRequest request = ConfigRequest(0, "t");
  request.url = "https://cloud.example/hdc/api/vnet/config/client";
  auto response = HttpPost(request);
  const auto received = proxy.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().method, "CONNECT");
  EXPECT_EQ(received.back().Header("Proxy-Authorization"), "Basic YWxpY2U6czNjcmV0");
  if (!response) {
    EXPECT_THAT(response.error(), ::testing::Not(HasSubstr("s3cret")));
  }
}

TEST(WindowsHttp, WrongProxyCredentialsEndInTheProxysRefusal) {
  test::LoopbackServer proxy([](const test::ReceivedRequest&, test::Reply& reply) {
    reply.status = 407;
    reply.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"proxy\"");
  });
  ScopedEnv env(L"HTTP_PROXY", "http://alice:wrong@127.0.0.1:" + std::to_string(proxy.port()));
  HttpRequest request = ConfigRequest(0, "t");
  request.url = "http://cloud.example/c";
  auto response = HttpPost(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 407);  // a refusal, not a loop
  EXPECT_LE(proxy.received().size(), 3u);
}

TEST(WindowsHttp, AProxyWinHttpCannotSpeakToIsRefusedClearly) {
  // WinHTTP talks plain HTTP to every proxy, also to one written https:// (it would send a clear-text
  // CONNECT): such a proxy is refused before anything is sent, and the error never shows the password.
  test::OneShotHttpServer proxy(Reply("200 OK", "", "must not be reached"));
  const std::string port = std::to_string(proxy.port());
  struct Case {
    std::string named;
    std::string detail;
  } cases[] = {
      {"https://alice:s3cret@127.0.0.1:" + port,
       "proxy https://127.0.0.1:" + port + ": WinHTTP cannot reach a proxy over TLS; name it with http://"},
      {"socks5://alice:s3cret@127.0.0.1:" + port, "proxy socks5://127.0.0.1:" + port + ": unsupported proxy address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    ScopedEnv env(L"HTTPS_PROXY", c.named);
    HttpRequest request = ConfigRequest(0, "t");
    request.url = "https://cloud.example/hdc/api/vnet/config/client";
    auto response = HttpPost(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "Post \"" + request.url + "\": " + c.detail);
  }
  EXPECT_EQ(proxy.Request(500ms), "") << "nothing may be sent, neither to the proxy nor past it";
}

}  // namespace
}  // namespace orv::platform
