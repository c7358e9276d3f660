#include "browser_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace orv::webhost {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The "name=value" part of a Set-Cookie field.
std::string CookiePair(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

// The path and query of the printed address ("/?token=...").
std::string SecretPath(const BrowserHost& host) {
  auto address = host.address();
  return address.substr(address.find("/?token="));
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One answer read off a raw connection.
struct RawAnswer {
  int status = 0;
  std::string head;  // status line and fields
  std::string body;
};

// A connection to the host for what httplib would not send: heads without their body, chunked bodies,
// a head that trickles in. Every wait is bounded.
class RawConnection {
 public:
  // `receiveBuffer`: a small one makes a client that does not read fill up soon.
  explicit RawConnection(std::uint16_t port, int receiveBuffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }

  // Reads one answer (its head and a Content-Length body); nothing when the host closes first or
  // `limit` passes.
  std::optional<RawAnswer> ReadAnswer(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto headEnd = buffered_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        RawAnswer answer;
        answer.head = buffered_.substr(0, headEnd);
        answer.status = std::atoi(answer.head.c_str() + 9);
        std::size_t length = 0;
        if (auto at = Lower(answer.head).find("content-length: "); at != std::string::npos)
          length = std::stoul(answer.head.substr(at + 16));
        if (buffered_.size() >= headEnd + 4 + length) {
          answer.body = buffered_.substr(headEnd + 4, length);
          buffered_.erase(0, headEnd + 4 + length);
          return answer;
        }
      }
      if (!Fill(end)) return std::nullopt;
    }
  }

  // True once the host has closed the connection (within `limit`), with anything it sent first read.
  bool ClosedByHost(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Fill(end)) {
    }
    return closed_;
  }

  // Reads until `done` holds for what has arrived (within `limit`); false when it never does.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done(buffered_))
      if (!Fill(end)) return done(buffered_);
    return true;
  }
  const std::string& received() const { return buffered_; }

  static std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffered_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffered_;
};

class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.Bind("service.Nebula.Status", [] { return std::int32_t{0}; });
    registry.Bind("service.Nebula.SetToken", [this](std::string t) {
      std::lock_guard lock(mutex);
      token = std::move(t);
    });
    registry.Bind("service.Nebula.Run", [this] {
      ++runsStarted;
      released.wait_for(30s);
    });
    StartHost({});
  }
  void TearDown() override {
    release.set_value();
    host.reset();
  }

  // A host of its own options, with a session from its printed address.
  void StartHost(BrowserHostOptions options) {
    host.reset();
    auto started = BrowserHost::Start(registry, std::move(options));
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
    auto traded = Client().Get(SecretPath(*host));
    ASSERT_TRUE(traded);
    ASSERT_EQ(traded->status, 302);
    cookie = CookiePair(traded->get_header_value("Set-Cookie"));
  }

  std::string Token() {
    std::lock_guard lock(mutex);
    return token;
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", host->port());
    client.set_read_timeout(30, 0);
    return client;
  }
  httplib::Result Call(std::string body, httplib::Headers headers) {
    return Client().Post("/bridge/call", headers, body, "application/json");
  }
  httplib::Headers Session() const { return {{"Cookie", cookie}}; }
  httplib::Headers Authorised() const { return {{"X-Bridge-Token", host->token()}, {"Cookie", cookie}}; }
  // The head of a raw request with everything a call needs.
  std::string CallHead(std::string_view framing) const {
    return "POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) +
           "\r\nX-Bridge-Token: " + host->token() + "\r\nCookie: " + cookie + "\r\n" + std::string(framing) + "\r\n";
  }

  bridge::Registry registry;
  std::mutex mutex;
  std::string token = "unchanged";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::unique_ptr<BrowserHost> host;
  std::string cookie;
  std::atomic<int> runsStarted{0};
};

// Waits until `condition` holds, 10 s at most.
bool Within10s(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST_F(BrowserHostTest, AnswersCallsWithTheBridgeValues) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"id":1,"name":"service.Nebula.Status","args":[]})", 200, R"({"id":1,"result":0})"},
      {R"({"id":"s","name":"service.Nebula.Status"})", 200, R"({"id":"s","result":0})"},
      {R"({"id":2,"name":"service.Nebula.SetToken","args":[null]})", 200, R"({"id":2,"result":null})"},
      {R"({"id":3,"name":"service.Nebula.SetToken","args":["a","b"]})", 200,
       R"({"id":3,"error":"error parsing arguments: received 2 arguments to method 'service.Nebula.SetToken', expected 1"})"},
      {R"({"id":4,"name":"main.App.Nope","args":[]})", 200,
       R"({"id":4,"error":"no method named 'main.App.Nope' is bound"})"},
      {R"({"id":5,"name":7,"args":[]})", 400, R"({"id":5,"error":"malformed call: the method name must be a string"})"},
      {R"({"id":6,"name":"service.Nebula.Status","args":{}})", 400,
       R"({"id":6,"error":"malformed call: the arguments must be an array"})"},
      {R"({"name":"service.Nebula.Status","args":[]})", 400, R"({"error":"malformed call: no id"})"},
      {"[1]", 400, R"({"error":"malformed call: not an object"})"},
      {"{", 400, R"({"error":"malformed call: not JSON"})"},
  };
  for (const auto& c : cases) {
    auto response = Call(c.body, Authorised());
    ASSERT_TRUE(response) << c.body;
    EXPECT_EQ(response->status, c.status) << c.body;
    EXPECT_EQ(response->body, c.answer) << c.body;
  }
  EXPECT_EQ(Token(), "");
}

TEST_F(BrowserHostTest, DeeplyNestedCallsAreRefusedBeforeAnythingRecurses) {
  // The call object and its arguments array are two levels: 32 in all is the most a call may have.
  struct Case {
    int depth;  // levels inside the arguments array
    int status;
  } cases[] = {{30, 200}, {31, 400}, {10'000, 400}, {50'000, 400}};
  for (const auto& c : cases) {
    auto body = R"({"id":1,"name":"service.Nebula.SetToken","args":[)" + Nested(c.depth) + "]}";
    auto response = Call(body, Authorised());
    ASSERT_TRUE(response) << c.depth << " levels: " << httplib::to_string(response.error());
    EXPECT_EQ(response->status, c.status) << c.depth;
    auto answer = Json::parse(response->body);
    EXPECT_EQ(answer["id"], 1) << c.depth;
    if (c.status == 400) {
      EXPECT_EQ(answer["error"], "malformed call: nested deeper than 32 levels") << c.depth;
    } else {
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with("error parsing arguments: ")) << answer;
    }
  }
  EXPECT_EQ(Token(), "unchanged");
}

TEST_F(BrowserHostTest, RefusesCallsWithoutTheSessionOrTokenOrFromAnotherOriginOrHost) {
  const std::string own = host->origin();
  const std::string port = std::to_string(host->port());
  const std::string tokenField = host->token();
  const std::string otherPortCookie = "orv-session-1=" + cookie.substr(cookie.find('=') + 1);
  struct Case {
    std::string what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {{"Cookie", cookie}}, 403},
      {"empty token", {{"X-Bridge-Token", ""}, {"Cookie", cookie}}, 403},
      {"wrong token", {{"X-Bridge-Token", std::string(tokenField.size(), 'a')}, {"Cookie", cookie}}, 403},
      {"token prefix", {{"X-Bridge-Token", tokenField.substr(0, 10)}, {"Cookie", cookie}}, 403},
      {"no session", {{"X-Bridge-Token", tokenField}}, 403},
      {"wrong session", {{"X-Bridge-Token", tokenField}, {"Cookie", cookie.substr(0, cookie.size() - 1) + "x"}}, 403},
      {"another port's session", {{"X-Bridge-Token", tokenField}, {"Cookie", otherPortCookie}}, 403},
      {"another origin", {{"X-Bridge-Token", tokenField}, {"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
      {"another port",
       {{"X-Bridge-Token", tokenField}, {"Cookie", cookie}, {"Origin", "http://orvantis.localhost:1"}},
       403},
      {"opaque origin", {{"X-Bridge-Token", tokenField}, {"Cookie", cookie}, {"Origin", "null"}}, 403},
      {"rebound host name",
       {{"X-Bridge-Token", tokenField}, {"Cookie", cookie}, {"Host", "evil.example:" + port}},
       403},
      {"own origin", {{"X-Bridge-Token", tokenField}, {"Cookie", cookie}, {"Origin", own}}, 200},
      {"loopback origin",
       {{"X-Bridge-Token", tokenField}, {"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + port}},
       200},
      {"no origin", {{"X-Bridge-Token", tokenField}, {"Cookie", cookie}}, 200},
      {"among other cookies", {{"X-Bridge-Token", tokenField}, {"Cookie", "a=b; " + cookie + "; c=d"}}, 200},
      {"own host name",
       {{"X-Bridge-Token", tokenField}, {"Cookie", cookie}, {"Host", "orvantis.localhost:" + port}},
       200},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      token = "unchanged";
    }
    auto response = Call(R"({"id":1,"name":"service.Nebula.SetToken","args":["set"]})", c.headers);
    ASSERT_TRUE(response) << c.what;
    EXPECT_EQ(response->status, c.status) << c.what;
    EXPECT_EQ(Token(), c.status == 403 ? "unchanged" : "set") << c.what;
  }
  // A page of another site must not even read the index page, which carries the token.
  auto page = Client().Get("/", {{"Host", "evil.example:" + port}, {"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  EXPECT_EQ(page->body.find(host->token()), std::string::npos);
}

TEST_F(BrowserHostTest, ThePrintedSecretWorksOnceAndOnlyTheCookieOpensThePages) {
  // A fresh host whose secret is still unused; the fixture's session belongs to the other one.
  auto fresh = BrowserHost::Start(registry);
  ASSERT_TRUE(fresh);
  httplib::Client client("127.0.0.1", (*fresh)->port());
  const std::string secret = SecretPath(**fresh).substr(std::string("/?token=").size());
  std::string session;
  struct Step {
    std::string what;
    std::string target;
    bool withSession;
    int status;
    std::string location;  // of a redirect
  } steps[] = {
      {"no secret", "/", false, 403, ""},
      {"wrong secret", "/?token=" + std::string(secret.size(), '0'), false, 403, ""},
      {"secret prefix", "/?token=" + secret.substr(0, 32), false, 403, ""},
      {"the secret, on any page, other parameters kept", "/login.html?action=x&token=" + secret + "&b=1", false, 302,
       "/login.html?action=x&b=1"},
      {"the secret again", "/?token=" + secret, false, 403, ""},
      {"the cookie", "/", true, 200, ""},
      {"the cookie on another page", "/missing.js", true, 404, ""},
  };
  for (const auto& step : steps) {
    httplib::Headers headers;
    if (step.withSession) headers.emplace("Cookie", session);
    auto response = client.Get(step.target, headers);
    ASSERT_TRUE(response) << step.what;
    EXPECT_EQ(response->status, step.status) << step.what;
    EXPECT_EQ(response->body.find((*fresh)->token()) != std::string::npos, step.status == 200) << step.what;
    if (step.status == 403) {
      EXPECT_NE(response->body.find("Open the address printed in the terminal."), std::string::npos) << step.what;
      EXPECT_EQ(response->body.find("window.go"), std::string::npos) << step.what;
    }
    if (step.status == 302) {
      EXPECT_EQ(response->get_header_value("Location"), step.location);
      auto setCookie = response->get_header_value("Set-Cookie");
      EXPECT_EQ(setCookie.substr(setCookie.find(';')), "; Path=/; HttpOnly; SameSite=Strict");
      EXPECT_TRUE(setCookie.starts_with("orv-session-" + std::to_string((*fresh)->port()) + "=")) << setCookie;
      EXPECT_EQ(setCookie.find(secret), std::string::npos);  // the cookie is not the secret
      session = CookiePair(setCookie);
    }
  }
}

// Runs each request on a connection of its own in a child process that has become `uid`, and gives back
// each raw answer. Only system calls after fork (this process has threads).
std::vector<std::string> ExchangeAs(uid_t uid, std::uint16_t port, const std::vector<std::string>& requests) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    ::alarm(20);  // ends the child whatever happens
    gid_t gid = static_cast<gid_t>(uid);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::getuid() != uid) ::_exit(3);
    static char answer[1 << 16];
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const auto& request : requests) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
      if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(5);
      std::uint32_t length = 0;
      for (ssize_t n; length < sizeof answer && (n = ::read(fd, answer + length, sizeof answer - length)) > 0;)
        length += static_cast<std::uint32_t>(n);
      ::close(fd);
      if (::write(channel[1], &length, sizeof length) != sizeof length ||
          ::write(channel[1], answer, length) != static_cast<ssize_t>(length))
        ::_exit(6);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string all;
  char buffer[65536];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<std::string> answers;
  for (std::size_t at = 0; at + 4 <= all.size();) {
    std::uint32_t length;
    std::memcpy(&length, all.data() + at, 4);
    answers.push_back(all.substr(at + 4, length));
    at += 4 + length;
  }
  return answers;
}

TEST_F(BrowserHostTest, AnotherLocalUserGetsOnlyTheShortPageEvenKnowingTheBridgeToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a request as another user (uid 65534)";
  const std::string host_ = "Host: 127.0.0.1:" + std::to_string(host->port()) + "\r\n";
  const std::string call = R"({"id":1,"name":"service.Nebula.SetToken","args":["stolen"]})";
  auto answers =
      ExchangeAs(65534, host->port(),
                 {
                     "GET / HTTP/1.1\r\n" + host_ + "Connection: close\r\n\r\n",
                     "GET /index.html HTTP/1.1\r\n" + host_ + "Connection: close\r\n\r\n",
                     "POST /bridge/call HTTP/1.1\r\n" + host_ + "X-Bridge-Token: " + host->token() +
                         "\r\nContent-Length: " + std::to_string(call.size()) + "\r\nConnection: close\r\n\r\n" + call,
                 });
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& answer : answers) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer.substr(0, 200);
    EXPECT_EQ(answer.find(host->token()), std::string::npos);
    EXPECT_EQ(answer.find("window.go"), std::string::npos);
  }
  EXPECT_NE(answers[0].find("Open the address printed in the terminal."), std::string::npos) << answers[0];
  EXPECT_EQ(Token(), "unchanged");
}

TEST_F(BrowserHostTest, EveryBodyIsBoundedWhateverItsFraming) {
  const std::string small = R"({"id":1,"name":"service.Nebula.SetToken","args":["small"]})";
  const std::string large =
      R"({"id":1,"name":"service.Nebula.SetToken","args":[")" + std::string(2 << 20, 'x') + R"("]})";
  auto chunked = [](const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      auto part = body.substr(at, piece);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string token;  // afterwards
  } cases[] = {
      {"small, by length", CallHead("Content-Length: " + std::to_string(small.size()) + "\r\n") + small, 200, "small"},
      {"small, chunked", CallHead("Transfer-Encoding: chunked\r\n") + chunked(small, 7), 200, "small"},
      {"2 MB, by length", CallHead("Content-Length: " + std::to_string(large.size()) + "\r\n") + large, 413,
       "unchanged"},
      {"2 MB, chunked", CallHead("Transfer-Encoding: chunked\r\n") + chunked(large, 64 * 1024), 413, "unchanged"},
      {"2 MB, one chunk", CallHead("Transfer-Encoding: chunked\r\n") + chunked(large, large.size()), 413, "unchanged"},
      {"a chunk size past 64 bits", CallHead("Transfer-Encoding: chunked\r\n") + "1ffffffffffffffffff\r\n", 413,
       "unchanged"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      token = "unchanged";
    }
    RawConnection connection(host->port());
    connection.Send(c.request);  // the host may close before all of a refused body is sent
    auto answer = connection.ReadAnswer();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, c.status) << c.what << "\n" << answer->head;
    EXPECT_EQ(Token(), c.token) << c.what;
  }
}

TEST_F(BrowserHostTest, RefusesBeforeReadingTheBodyWhenTheSessionTokenOrOriginIsWrong) {
  // Heads announcing 400 MB that never comes: the refusal must not wait for it.
  const std::string port = std::to_string(host->port());
  const std::string base = "POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
  const std::string session = "Cookie: " + cookie + "\r\n";
  const std::string bridgeToken = "X-Bridge-Token: " + host->token() + "\r\n";
  struct Case {
    std::string what;
    std::string fields;
  } cases[] = {
      {"no token", session},
      {"no session", bridgeToken},
      {"another origin", session + bridgeToken + "Origin: http://evil.example\r\n"},
      {"another page", "X-Nothing: 1\r\n"},
  };
  for (const auto& framing :
       {std::string("Transfer-Encoding: chunked\r\n"), std::string("Content-Length: 400000000\r\n")}) {
    for (const auto& c : cases) {
      RawConnection connection(host->port());
      auto head = c.what == "another page" ? "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + session
                                           : base + c.fields;
      ASSERT_TRUE(connection.Send(head + framing + "\r\n")) << c.what;
      auto answer = connection.ReadAnswer();
      ASSERT_TRUE(answer) << c.what << " with " << framing;
      EXPECT_EQ(answer->status, c.what == "another page" ? 405 : 403) << c.what << " with " << framing;
      EXPECT_TRUE(connection.ClosedByHost(10s)) << c.what << " with " << framing;  // its body is never read
    }
  }
}

TEST_F(BrowserHostTest, HostileFramingsAndHeadsNeverReachTheBridge) {
  // Each request carries a whole, valid call to SetToken, framed or headed in a way that must be
  // refused; the well-framed ones at the top must go through.
  const std::string call = R"({"id":1,"name":"service.Nebula.SetToken","args":["set"]})";
  const std::string length = "Content-Length: " + std::to_string(call.size()) + "\r\n";
  const std::string host_ = "Host: 127.0.0.1:" + std::to_string(host->port()) + "\r\n";
  const std::string rest = "X-Bridge-Token: " + host->token() + "\r\nCookie: " + cookie + "\r\n";
  struct Case {
    std::string what;
    std::string request;
    int status;
  } cases[] = {
      {"by length", CallHead(length) + call, 200},
      {"chunks with an extension and a trailer",
       CallHead("Transfer-Encoding: chunked\r\n") + "5;x=y\r\n" + call.substr(0, 5) + "\r\n" +
           [&] {
             char size[32];
             std::snprintf(size, sizeof size, "%zx", call.size() - 5);
             return std::string(size);
           }() +
           "\r\n" + call.substr(5) + "\r\n0\r\nX-Trailer: 1\r\n\r\n",
       200},
      {"a second Host", CallHead(length + host_) + call, 400},
      {"a second Host, another site", CallHead(length + "Host: evil.example\r\n") + call, 400},
      {"a second Origin", CallHead(length + "Origin: " + host->origin() + "\r\nOrigin: http://evil.example\r\n") + call,
       400},
      {"conflicting lengths", CallHead(length + "Content-Length: 3\r\n") + call, 400},
      {"both framings", CallHead(length + "Transfer-Encoding: chunked\r\n") + call, 400},
      {"another transfer coding", CallHead(length + "Transfer-Encoding: gzip\r\n") + call, 501},
      {"chunked twice", CallHead("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", 501},
      {"HTTP/2 on a plain line", "POST /bridge/call HTTP/2.0\r\n" + host_ + rest + length + "\r\n" + call, 505},
      {"a head past the limit", CallHead(length + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n") + call, 431},
      {"too many fields",
       CallHead(length +
                [] {
                  std::string fields;
                  for (int i = 0; i < 101; ++i) fields += "X-F" + std::to_string(i) + ": 1\r\n";
                  return fields;
                }()) +
           call,
       431},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      token = "unchanged";
    }
    RawConnection connection(host->port());
    connection.Send(c.request);  // the host may close before all of a refused request is sent
    auto answer = connection.ReadAnswer();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, c.status) << c.what << "\n" << answer->head;
    EXPECT_EQ(Token(), c.status == 200 ? "set" : "unchanged") << c.what;
  }
}

TEST_F(BrowserHostTest, AConnectionCarriesOneRequestAtATime) {
  // Two calls sent at once on one connection: the second is not even read until the first is answered.
  auto message = [](int id, std::string_view name, std::string_view args) {
    return R"({"id":)" + std::to_string(id) + R"(,"name":")" + std::string(name) + R"(","args":)" + std::string(args) +
           "}";
  };
  const std::string run = message(1, "service.Nebula.Run", "[]");
  const std::string set = message(2, "service.Nebula.SetToken", R"(["second"])");
  RawConnection connection(host->port());
  ASSERT_TRUE(connection.Send(CallHead("Content-Length: " + std::to_string(run.size()) + "\r\n") + run +
                              CallHead("Content-Length: " + std::to_string(set.size()) + "\r\n") + set));
  ASSERT_TRUE(Within10s([&] { return runsStarted == 1; }));
  // Another connection's call is answered meanwhile: the host is not stuck, the second call waits.
  auto other = Call(message(3, "service.Nebula.Status", "[]"), Authorised());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, R"({"id":3,"result":0})");
  EXPECT_EQ(Token(), "unchanged");
  release.set_value();
  release = std::promise<void>();  // TearDown releases a fresh one
  auto first = connection.ReadAnswer();
  auto second = connection.ReadAnswer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, R"({"id":1,"result":null})");
  EXPECT_EQ(second->body, R"({"id":2,"result":null})");
  EXPECT_EQ(Token(), "second");
}

TEST_F(BrowserHostTest, AnswersAreNeverCompressed) {
  for (const auto& encodings : {"gzip, deflate, br", "br", "*"}) {
    RawConnection connection(host->port());
    std::string body = R"({"id":1,"name":"service.Nebula.Status","args":[]})";
    connection.Send(CallHead("Accept-Encoding: " + std::string(encodings) +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
                    body);
    auto answer = connection.ReadAnswer();
    ASSERT_TRUE(answer) << encodings;
    EXPECT_EQ(answer->body, R"({"id":1,"result":0})") << encodings;
    EXPECT_EQ(RawConnection::Lower(answer->head).find("content-encoding"), std::string::npos) << answer->head;
  }
}

// The bytes a gzip stream decodes to; nothing when it is not one whole gzip stream.
std::optional<std::string> Gunzip(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int result = Z_OK;
  while (result == Z_OK) {
    char buffer[65536];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? std::optional(out) : std::nullopt;
}

TEST_F(BrowserHostTest, PageFilesGoAsTheirStoredGzipCopiesToBrowsersThatAcceptGzip) {
  // The build's own page tree and the copies it compressed.
  std::string script;
  for (const auto& asset : EmbeddedAssets())
    if (asset.path.ends_with(".js") && asset.bytes.size() > script.size()) script = std::string(asset.path);
  if (script.empty()) GTEST_SKIP() << "this build embeds the placeholder tree (pages not built): no script to compress";
  const TableTree plain(EmbeddedAssets());
  const std::string original = **plain.Read(script);

  struct Case {
    std::string target;
    std::string acceptEncoding;  // none sent when empty
    bool gzipped;
    bool varies;
  } cases[] = {
      {"/" + script, "gzip, deflate, br, zstd", true, true},
      {"/" + script, "br;q=1, gzip;q=0.5", true, true},
      {"/" + script, "", false, true},
      {"/" + script, "br", false, true},
      {"/" + script, "gzip;q=0", false, true},
      {"/login.html", "gzip", true, true},
      {"/", "gzip", false, false},  // the index page carries this run's token and is never stored
      {"/index.html", "gzip", false, false},
  };
  // A raw connection: the request carries exactly the Accept-Encoding of the case, and the body is
  // read as sent.
  auto field = [](const RawAnswer& answer, std::string name) -> std::string {
    auto head = RawConnection::Lower(answer.head);
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return answer.head.substr(at, answer.head.find("\r\n", at) - at);
  };
  for (const auto& c : cases) {
    RawConnection connection(host->port());
    connection.Send("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) +
                    "\r\nCookie: " + cookie + "\r\n" +
                    (c.acceptEncoding.empty() ? "" : "Accept-Encoding: " + c.acceptEncoding + "\r\n") + "\r\n");
    auto answer = connection.ReadAnswer();
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->status, 200) << c.target;
    EXPECT_EQ(field(*answer, "content-encoding"), c.gzipped ? "gzip" : "") << c.target << " " << c.acceptEncoding;
    EXPECT_EQ(field(*answer, "vary"), c.varies ? "Accept-Encoding" : "") << c.target;
    EXPECT_EQ(field(*answer, "cache-control"), "no-store");
    std::string body = answer->body;
    if (c.gzipped) {
      auto decoded = Gunzip(body);
      ASSERT_TRUE(decoded) << c.target << ": not gzip";
      EXPECT_LT(body.size(), decoded->size()) << c.target;
      body = *decoded;
    }
    if (c.target == "/" + script) {
      EXPECT_EQ(body, original) << c.acceptEncoding;
    } else if (c.target == "/login.html") {
      EXPECT_EQ(body, **plain.Read("login.html"));
    } else {
      EXPECT_NE(body.find(host->token()), std::string::npos) << c.target;
    }
  }
  // The checks come first, as for every request: no session, no file, compressed or not.
  RawConnection stranger(host->port());
  stranger.Send("GET /" + script + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) +
                "\r\nAccept-Encoding: gzip\r\n\r\n");
  auto refused = stranger.ReadAnswer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(field(*refused, "content-encoding"), "");
}

TEST_F(BrowserHostTest, ServesThePageTreeWithTheTokenInTheIndexPage) {
  auto index = Client().Get("/", {{"Host", "orvantis.localhost:" + std::to_string(host->port())}, {"Cookie", cookie}});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find(host->token()), std::string::npos);
  EXPECT_NE(index->body.find("\"service.Nebula.Status\""), std::string::npos);
  EXPECT_EQ(index->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(Client().Get("/missing.js", Session())->status, 404);
  EXPECT_EQ(Client().Get("/%2e%2e/%2e%2e/etc/passwd", Session())->status, 404);
  EXPECT_EQ(Client().Post("/", Session(), "x", "text/plain")->status, 405);
  EXPECT_EQ(Client().Delete("/index.html", Session())->status, 405);
}

TEST_F(BrowserHostTest, LongCallsDoNotHoldUpOthers) {
  // More blocked calls than any fixed pool of request threads would have.
  constexpr int kBlocked = 24;
  std::vector<std::future<httplib::Result>> blocked;
  for (int i = 0; i < kBlocked; ++i)
    blocked.push_back(std::async(std::launch::async, [this] {
      return Call(R"({"id":1,"name":"service.Nebula.Run","args":[]})", Authorised());
    }));
  ASSERT_TRUE(Within10s([&] { return runsStarted == kBlocked; }));
  auto fast = Call(R"({"id":2,"name":"service.Nebula.Status","args":[]})", Authorised());
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, R"({"id":2,"result":0})");
  for (auto& call : blocked) EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  release = std::promise<void>();  // TearDown releases a fresh one
  for (auto& call : blocked) {
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    auto response = call.get();
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->body, R"({"id":1,"result":null})");
  }
}

TEST_F(BrowserHostTest, ARequestMustArriveWholeWithinItsTime) {
  BrowserHostOptions options;
  options.requestTimeout = 1s;
  StartHost(options);
  // A head that keeps coming, a line at a time: each read is quick, the whole never arrives.
  RawConnection slow(host->port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {  // 10 s at most
    slow.Send("X-Slow: " + std::to_string(i) + "\r\n");
    closed = slow.ClosedByHost(200ms);
  }
  EXPECT_TRUE(closed);
  // A whole request in time is answered as ever.
  auto fast = Call(R"({"id":1,"name":"service.Nebula.Status","args":[]})", Authorised());
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, R"({"id":1,"result":0})");
}

// Lowers this process's open-file limit for as long as it lives.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A child process that opens `count` connections, each sending a head one line every 200 ms, for 30 s
// at most. Returns its pid once all are connected (or -1). Only system calls after fork.
pid_t StartSlowFlood(std::uint16_t port, int count) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::alarm(60);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    static int fds[4096];
    if (count > 4096) ::_exit(2);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static constexpr char kStart[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    static constexpr char kLine[] = "X-Slow: 1\r\n";
    for (int i = 0; i < count; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      ::send(fds[i], kStart, sizeof kStart - 1, MSG_NOSIGNAL);
    }
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(4);
    for (int round = 0; round < 150; ++round) {
      timespec pause{0, 200'000'000};
      ::nanosleep(&pause, nullptr);
      for (int i = 0; i < count; ++i)
        if (fds[i] >= 0 && ::send(fds[i], kLine, sizeof kLine - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
          ::close(fds[i]);
          fds[i] = -1;
        }
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char one = 0;
  bool connected = ::poll(&p, 1, 30'000) == 1 && ::read(ready[0], &one, 1) == 1;
  ::close(ready[0]);
  if (!connected) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

TEST_F(BrowserHostTest, AFloodOfSlowConnectionsDoesNotStopThePagesCalls) {
  // More slow connections than this process may even open files: the host must push out the oldest of
  // them rather than stop accepting.
  constexpr rlim_t kFiles = 128;
  FileLimit limit(kFiles);
  StartHost({});
  pid_t flood = StartSlowFlood(host->port(), static_cast<int>(kFiles) + 16);
  ASSERT_GT(flood, 0) << "the slow connections could not be opened";

  httplib::Client client("127.0.0.1", host->port());
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(10, 0);
  client.set_write_timeout(10, 0);
  auto call = client.Post("/bridge/call", Authorised(), R"({"id":1,"name":"service.Nebula.Status","args":[]})",
                          "application/json");
  ::kill(flood, SIGKILL);
  ::waitpid(flood, nullptr, 0);
  ASSERT_TRUE(call) << httplib::to_string(call.error());
  EXPECT_EQ(call->body, R"({"id":1,"result":0})");
}

TEST_F(BrowserHostTest, AFullHostPushesOutWaitingConnectionsButNeverACallInProgress) {
  BrowserHostOptions options;
  options.maxConnections = 6;
  StartHost(options);
  constexpr int kCalls = 3;
  std::vector<std::future<httplib::Result>> running;
  for (int i = 0; i < kCalls; ++i)
    running.push_back(std::async(std::launch::async, [this] {
      return Call(R"({"id":1,"name":"service.Nebula.Run","args":[]})", Authorised());
    }));
  ASSERT_TRUE(Within10s([&] { return runsStarted == kCalls; }));
  // Twice the cap in slow connections, each with a head under way.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawConnection>(host->port()));
    slow.back()->Send("GET / HTTP/1.1\r\n");
  }
  auto fast = Call(R"({"id":2,"name":"service.Nebula.Status","args":[]})", Authorised());
  ASSERT_TRUE(fast) << httplib::to_string(fast.error());
  EXPECT_EQ(fast->body, R"({"id":2,"result":0})");
  int pushedOut = 0;
  for (auto& connection : slow) pushedOut += connection->ClosedByHost(100ms) ? 1 : 0;
  EXPECT_GT(pushedOut, 0);
  release.set_value();
  release = std::promise<void>();  // TearDown releases a fresh one
  for (auto& call : running) {
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    auto response = call.get();
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->body, R"({"id":1,"result":null})");
  }
}

TEST_F(BrowserHostTest, ClosesCleanlyWhileKeepAliveClientsAreCalling) {
  // A page's status poll keeps its connection open and calls again at once; closing the host then
  // must neither crash nor hang, whichever step of a call each connection is at.
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i)
    pollers.emplace_back([this, &stop, port = host->port(), headers = Authorised()] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(5, 0);
      for (int n = 0; n < 20000 && !stop; ++n)
        (void)client.Post("/bridge/call", headers, R"({"id":1,"name":"service.Nebula.Status","args":[]})",
                          "application/json");
    });
  std::this_thread::sleep_for(300ms);
  auto closed = std::async(std::launch::async, [this] { host.reset(); });
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
  stop = true;
  for (auto& poller : pollers) poller.join();
}

TEST_F(BrowserHostTest, CallsWaitingWhileTheHostClosesAreAnsweredWith503) {
  auto blocked = std::async(std::launch::async,
                            [this] { return Call(R"({"id":1,"name":"service.Nebula.Run","args":[]})", Authorised()); });
  ASSERT_TRUE(Within10s([&] { return runsStarted == 1; }));
  host->Stop();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  auto response = blocked.get();
  ASSERT_TRUE(response) << httplib::to_string(response.error());
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, R"({"error":"the host is closing"})");
}

// A child process that opens `count` connections with a small receive buffer, each sending `requests`
// at once and more every 200 ms, and never reading a byte, for 30 s at most. Returns its pid once all
// are connected (or -1). Only system calls after fork.
pid_t StartPipeliningFlood(std::uint16_t port, int count, const std::string& requests) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::alarm(60);
    static int fds[1024];
    if (count > 1024) ::_exit(2);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int small = 4096;
    for (int i = 0; i < count; ++i) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fds[i] >= 0) ::setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      ::send(fds[i], requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(4);
    for (int round = 0; round < 150; ++round) {
      timespec pause{0, 200'000'000};
      ::nanosleep(&pause, nullptr);
      for (int i = 0; i < count; ++i)
        if (fds[i] >= 0 && ::send(fds[i], requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
          ::close(fds[i]);
          fds[i] = -1;
        }
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char one = 0;
  bool connected = ::poll(&p, 1, 30'000) == 1 && ::read(ready[0], &one, 1) == 1;
  ::close(ready[0]);
  if (!connected) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// The address sanitizer makes every byte the host copies cost about three times as much; a flood that
// keeps the host copying is measured against the same budget in the host's own terms.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerSlowdown = 3;
#else
constexpr int kSanitizerSlowdown = 1;
#endif

TEST_F(BrowserHostTest, ClientsThatPipelineAndNeverReadDoNotDelayThePagesCalls) {
  // More clients than connection slots, each with its answers piling up unread; those with the session
  // ask for the largest page file.
  std::string largest;
  std::size_t largestSize = 0;
  for (const auto& asset : EmbeddedAssets())
    if (asset.bytes.size() > largestSize) largest = std::string(asset.path), largestSize = asset.bytes.size();
  struct Case {
    std::string what;
    bool withSession;
    std::string target;
  } cases[] = {
      {"strangers", false, "/"},
      {"clients with the session", true, "/" + largest},
  };
  for (const auto& c : cases) {
    StartHost({});
    const std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) +
                                "\r\n" + (c.withSession ? "Cookie: " + cookie + "\r\n" : "") + "\r\n";
    std::string requests;
    for (int i = 0; i < 20; ++i) requests += request;
    pid_t flood = StartPipeliningFlood(host->port(), 300, requests);
    ASSERT_GT(flood, 0) << "the flood could not connect";
    for (int i = 0; i < 5; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto call = Call(R"({"id":1,"name":"service.Nebula.Status","args":[]})", Authorised());
      auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(call) << httplib::to_string(call.error()) << ": " << c.what;
      EXPECT_EQ(call->body, R"({"id":1,"result":0})");
      EXPECT_LT(took, kSanitizerSlowdown * 1s)
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms: " << c.what;
    }
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
  }
}

// The body of a chunked answer as far as it has arrived: the chunks' data, joined.
std::string Dechunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    auto size = std::strtoul(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
    if (size == 0 || body.size() < eol + 2 + size) break;
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(std::min(body.size(), eol + 2 + size + 2));
  }
  return out;
}

class EventStreamTest : public BrowserHostTest {
 protected:
  std::string EventsRequest(std::string_view extra = {}) const {
    return "GET /bridge/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host->port()) +
           "\r\nX-Bridge-Token: " + host->token() + "\r\nCookie: " + cookie + "\r\n" + std::string(extra) + "\r\n";
  }
  // Opens a stream and waits until the host counts it.
  std::unique_ptr<RawConnection> Open(int receiveBuffer = 0) {
    auto before = host->openEventStreams();
    auto stream = std::make_unique<RawConnection>(host->port(), receiveBuffer);
    stream->Send(EventsRequest());
    EXPECT_TRUE(Within10s([&] { return host->openEventStreams() > before; }));
    return stream;
  }
  // What a stream has received after its head, dechunked.
  static std::string Events(const RawConnection& stream) {
    auto& all = stream.received();
    auto head = all.find("\r\n\r\n");
    return head == std::string::npos ? "" : Dechunk(std::string_view(all).substr(head + 4));
  }
  static bool Ended(const RawConnection& stream) { return stream.received().ends_with("\r\n0\r\n\r\n"); }
};

TEST_F(EventStreamTest, EveryStreamGetsEveryEventInOrder) {
  auto first = Open();
  auto second = Open();
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string json = R"({"name":"test","n":)" + std::to_string(i) + "}";
    host->PostEvent(json);
    expected += "data: " + json + "\n\n";
  }
  for (auto* stream : {first.get(), second.get()}) {
    ASSERT_TRUE(stream->ReadUntil([&](const std::string&) { return Events(*stream).size() >= expected.size(); }));
    EXPECT_TRUE(stream->received().starts_with("HTTP/1.1 200 ")) << stream->received().substr(0, 200);
    EXPECT_NE(RawConnection::Lower(stream->received()).find("content-type: text/event-stream"), std::string::npos);
    EXPECT_EQ(Events(*stream), expected);
  }
}

TEST_F(EventStreamTest, RefusesStreamsWithoutTheSessionTokenOrSite) {
  const std::string port = std::to_string(host->port());
  const std::string hostField = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string tokenField = "X-Bridge-Token: " + host->token() + "\r\n";
  const std::string sessionField = "Cookie: " + cookie + "\r\n";
  struct Case {
    std::string what;
    std::string fields;
    int status;
  } cases[] = {
      {"no token", hostField + sessionField, 403},
      {"wrong token", hostField + sessionField + "X-Bridge-Token: " + std::string(64, '0') + "\r\n", 403},
      {"no session", hostField + tokenField, 403},
      {"another origin", hostField + tokenField + sessionField + "Origin: http://evil.example\r\n", 403},
      {"another host", "Host: evil.example:" + port + "\r\n" + tokenField + sessionField, 403},
      {"a second Origin",
       hostField + tokenField + sessionField + "Origin: " + host->origin() + "\r\nOrigin: " + host->origin() + "\r\n",
       400},
  };
  for (const auto& c : cases) {
    RawConnection connection(host->port());
    connection.Send("GET /bridge/events HTTP/1.1\r\n" + c.fields + "\r\n");
    auto answer = connection.ReadAnswer();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, c.status) << c.what;
    EXPECT_EQ(RawConnection::Lower(answer->head).find("text/event-stream"), std::string::npos) << c.what;
  }
  EXPECT_EQ(host->openEventStreams(), 0u);
}

TEST_F(EventStreamTest, AStreamWhoseClientDoesNotReadIsClosed) {
  auto reader = Open();
  auto stuck = Open(4096);
  const std::string payload(16 * 1024, 'x');
  int posted = 0;
  std::size_t sent = reader->received().size();
  // 64 MB at most; the stuck client's 256 KiB backlog is reached long before.
  while (posted < 4096 && host->openEventStreams() == 2) {
    const std::string event = R"({"n":)" + std::to_string(posted) + R"(,"pad":")" + payload + R"("})";
    host->PostEvent(event);
    ++posted;
    sent += event.size() + 8;  // "data: " and the blank line
    // The reading client keeps up: it has each event before the next is posted, so only the stuck
    // one falls behind, however slowly this machine runs the host.
    ASSERT_TRUE(reader->ReadUntil([&](const std::string& got) { return got.size() >= sent; })) << posted;
  }
  EXPECT_EQ(host->openEventStreams(), 1u) << posted << " events posted";
  // The stuck one got a part of the events, in order, then its connection ended.
  EXPECT_TRUE(stuck->ClosedByHost(10s));
  auto got = Events(*stuck);
  std::size_t count = 0;
  for (std::size_t at = 0; (at = got.find("data: {\"n\":", at)) != std::string::npos; ++at) {
    EXPECT_EQ(got.compare(at + 11, std::to_string(count).size() + 1, std::to_string(count) + ","), 0) << count;
    ++count;
  }
  EXPECT_LT(count, static_cast<std::size_t>(posted));
  // The reader had them all.
  const std::string last = R"(data: {"n":)" + std::to_string(posted - 1) + ",";
  EXPECT_TRUE(reader->ReadUntil([&](const std::string&) { return Events(*reader).find(last) != std::string::npos; }));
}

TEST_F(EventStreamTest, AFifthStreamEndsTheOldest) {
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (std::size_t i = 0; i < BrowserHost::kMaxEventStreams; ++i) streams.push_back(Open());
  auto fifth = std::make_unique<RawConnection>(host->port());
  fifth->Send(EventsRequest());
  EXPECT_TRUE(streams.front()->ClosedByHost(10s) || Ended(*streams.front()));
  ASSERT_TRUE(Within10s([&] { return host->openEventStreams() == BrowserHost::kMaxEventStreams; }));
  host->PostEvent(R"({"n":1})");
  for (std::size_t i = 1; i < streams.size(); ++i)
    EXPECT_TRUE(
        streams[i]->ReadUntil([&](const std::string&) { return Events(*streams[i]) == "data: {\"n\":1}\n\n"; }));
  EXPECT_TRUE(fifth->ReadUntil([&](const std::string&) { return Events(*fifth) == "data: {\"n\":1}\n\n"; }));
  EXPECT_EQ(Events(*streams.front()), "");
}

TEST_F(EventStreamTest, KeepAliveCommentsComeWhenNothingElseDoes) {
  BrowserHostOptions options;
  options.eventKeepAlive = 100ms;
  StartHost(options);
  auto stream = Open();
  EXPECT_TRUE(stream->ReadUntil(
      [&](const std::string&) { return Events(*stream).starts_with(": keep-alive\n\n: keep-alive\n\n"); }));
}

TEST_F(EventStreamTest, StoppingTheHostEndsEveryStream) {
  auto first = Open();
  auto second = Open();
  host->PostEvent(R"({"n":1})");
  host->Stop();
  for (auto* stream : {first.get(), second.get()}) {
    EXPECT_TRUE(stream->ReadUntil([&](const std::string&) { return Ended(*stream); })) << stream->received();
    EXPECT_EQ(Events(*stream), "data: {\"n\":1}\n\n");
  }
  // And no new one opens.
  RawConnection late(host->port());
  late.Send(EventsRequest());
  auto answer = late.ReadAnswer(2s);
  EXPECT_TRUE(!answer || answer->status == 503);
  EXPECT_EQ(host->openEventStreams(), 0u);
}

TEST(BrowserHostProgram, RunsTheHooksAndStopsOnATerminationSignal) {
  bridge::Registry registry;
  registry.Bind("service.Nebula.Status", [] { return std::int32_t{0}; });
  std::mutex mutex;
  std::vector<std::string> lines, events;
  std::promise<void> listening;
  BrowserHostOptions options;
  options.print = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    if (lines.size() == 2) listening.set_value();
  };
  WindowHooks hooks;
  hooks.onStartup = [&](const HostContext& context) {
    // The context carries the way to the page's events.
    EXPECT_TRUE(context.postEvent);
    std::lock_guard lock(mutex);
    events.push_back("startup");
  };
  hooks.onShutdown = [&] {
    std::lock_guard lock(mutex);
    events.push_back("shutdown");
  };
  auto run = std::async(std::launch::async, [&] { return MakeBrowserHost(options)({}, registry, hooks); });
  ASSERT_EQ(listening.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(mutex);
    // The address to open carries the one-time secret: 64 hex digits.
    const std::string prefix = "listening on http://orvantis.localhost:";
    EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    auto secret = lines[0].find("/?token=");
    ASSERT_NE(secret, std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].size(), secret + 8 + 64) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("bridge token: ")) << lines[1];
    EXPECT_EQ(lines[1].size(), std::string("bridge token: ").size() + 64);
  }
  std::this_thread::sleep_for(100ms);
  std::raise(SIGTERM);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(events, (std::vector<std::string>{"startup", "shutdown"}));
}

TEST(BrowserHostProgram, ReportsAPortItCannotBind) {
  bridge::Registry registry;
  auto first = BrowserHost::Start(registry);
  ASSERT_TRUE(first);
  BrowserHostOptions options;
  options.port = (*first)->port();
  options.print = [](std::string_view) {};
  auto run = std::async(std::launch::async, [&] { return MakeBrowserHost(options)({}, registry, {}); });
  if (run.wait_for(10s) != std::future_status::ready) {
    std::raise(SIGTERM);  // it started after all: end it rather than hang
    FAIL() << "a second host started on a port already in use";
  }
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(std::to_string(options.port)), std::string::npos) << result.error();
}

}  // namespace
}  // namespace orv::webhost
