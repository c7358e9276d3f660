#include "browser_host.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

namespace orv::webhost {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.Bind("service.Nebula.Status", [] { return std::int32_t{0}; });
    registry.Bind("service.Nebula.SetToken", [this](std::string t) {
      std::lock_guard lock(mutex);
      token = std::move(t);
    });
    registry.Bind("service.Nebula.Run", [this] { released.wait_for(30s); });
    auto started = BrowserHost::Start(registry);
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
  }
  void TearDown() override {
    release.set_value();
    host.reset();
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", host->port());
    client.set_read_timeout(30, 0);
    return client;
  }
  httplib::Result Call(std::string body, httplib::Headers headers) {
    return Client().Post("/bridge/call", headers, body, "application/json");
  }
  httplib::Headers Authorised() const { return {{"X-Bridge-Token", host->token()}}; }

  bridge::Registry registry;
  std::mutex mutex;
  std::string token = "unchanged";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::unique_ptr<BrowserHost> host;
};

TEST_F(BrowserHostTest, AnswersCallsWithTheBridgeValues) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"name":"service.Nebula.Status","args":[]})", 200, R"({"result":0})"},
      {R"({"name":"service.Nebula.Status"})", 200, R"({"result":0})"},
      {R"({"name":"service.Nebula.SetToken","args":[null]})", 200, R"({"result":null})"},
      {R"({"name":"service.Nebula.SetToken","args":["a","b"]})", 200,
       R"({"error":"error parsing arguments: received 2 arguments to method 'service.Nebula.SetToken', expected 1"})"},
      {R"({"name":"main.App.Nope","args":[]})", 200, R"({"error":"no method named 'main.App.Nope' is bound"})"},
      {R"({"name":7,"args":[]})", 400, R"({"error":"the call's \"name\" must be a string"})"},
      {R"({"name":"service.Nebula.Status","args":{}})", 400, R"({"error":"the call's \"args\" must be an array"})"},
      {"[1]", 400, R"({"error":"the call must be a JSON object"})"},
      {"{", 400, R"({"error":"the call must be a JSON object"})"},
  };
  for (const auto& c : cases) {
    auto response = Call(c.body, Authorised());
    ASSERT_TRUE(response) << c.body;
    EXPECT_EQ(response->status, c.status) << c.body;
    EXPECT_EQ(response->body, c.answer) << c.body;
  }
  EXPECT_EQ(token, "");
}

TEST_F(BrowserHostTest, RefusesCallsWithoutTheTokenOrFromAnotherOriginOrHost) {
  const std::string own = host->origin();
  const std::string port = std::to_string(host->port());
  struct Case {
    std::string what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 403},
      {"empty token", {{"X-Bridge-Token", ""}}, 403},
      {"wrong token", {{"X-Bridge-Token", std::string(host->token().size(), 'a')}}, 403},
      {"token prefix", {{"X-Bridge-Token", host->token().substr(0, 10)}}, 403},
      {"another origin", {{"X-Bridge-Token", host->token()}, {"Origin", "http://evil.example"}}, 403},
      {"another port", {{"X-Bridge-Token", host->token()}, {"Origin", "http://orvantis.localhost:1"}}, 403},
      {"opaque origin", {{"X-Bridge-Token", host->token()}, {"Origin", "null"}}, 403},
      {"rebound host name", {{"X-Bridge-Token", host->token()}, {"Host", "evil.example:" + port}}, 403},
      {"own origin", {{"X-Bridge-Token", host->token()}, {"Origin", own}}, 200},
      {"loopback origin", {{"X-Bridge-Token", host->token()}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {"no origin", {{"X-Bridge-Token", host->token()}}, 200},
      {"own host name", {{"X-Bridge-Token", host->token()}, {"Host", "orvantis.localhost:" + port}}, 200},
  };
  for (const auto& c : cases) {
    auto response = Call(R"({"name":"service.Nebula.SetToken","args":["set"]})", c.headers);
    ASSERT_TRUE(response) << c.what;
    EXPECT_EQ(response->status, c.status) << c.what;
    if (c.status == 403) {
      EXPECT_EQ(token, "unchanged") << c.what;
    }
  }
  // A page of another site must not even read the index page, which carries the token.
  auto page = Client().Get("/", {{"Host", "evil.example:" + port}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  EXPECT_EQ(page->body.find(host->token()), std::string::npos);
}

TEST_F(BrowserHostTest, ServesThePageTreeWithTheTokenInTheIndexPage) {
  auto index = Client().Get("/", {{"Host", "orvantis.localhost:" + std::to_string(host->port())}});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find(host->token()), std::string::npos);
  EXPECT_NE(index->body.find("\"service.Nebula.Status\""), std::string::npos);
  EXPECT_EQ(index->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(Client().Get("/missing.js")->status, 404);
  EXPECT_EQ(Client().Get("/%2e%2e/%2e%2e/etc/passwd")->status, 404);
  EXPECT_EQ(Client().Post("/", "x", "text/plain")->status, 405);
  EXPECT_EQ(Client().Delete("/index.html")->status, 405);
}

TEST_F(BrowserHostTest, LongCallsDoNotHoldUpOthers) {
  // More blocked calls than any fixed pool of request threads would have.
  constexpr int kBlocked = 24;
  std::vector<std::future<httplib::Result>> blocked;
  for (int i = 0; i < kBlocked; ++i)
    blocked.push_back(std::async(std::launch::async, [this] {
      return Call(R"({"name":"service.Nebula.Run","args":[]})", Authorised());
    }));
  std::this_thread::sleep_for(200ms);
  auto fast = Call(R"({"name":"service.Nebula.Status","args":[]})", Authorised());
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, R"({"result":0})");
  for (auto& call : blocked) EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
  release.set_value();
  release = std::promise<void>();  // TearDown releases a fresh one
  for (auto& call : blocked) {
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
    auto response = call.get();
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->body, R"({"result":null})");
  }
}

TEST_F(BrowserHostTest, ClosesCleanlyWhileKeepAliveClientsAreCalling) {
  // A page's status poll keeps its connection open and calls again at once; closing the host then
  // must neither crash nor hang, whichever step of a call each connection is at.
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i)
    pollers.emplace_back([this, &stop, port = host->port(), token = host->token()] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(5, 0);
      for (int n = 0; n < 20000 && !stop; ++n)
        (void)client.Post("/bridge/call", {{"X-Bridge-Token", token}},
                          R"({"name":"service.Nebula.Status","args":[]})", "application/json");
    });
  std::this_thread::sleep_for(300ms);
  auto closed = std::async(std::launch::async, [this] { host.reset(); });
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
  stop = true;
  for (auto& poller : pollers) poller.join();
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
    // The context's dispatch reaches the host's own thread.
    std::promise<void> ran;
    context.dispatch([&] { ran.set_value(); });
    ran.get_future().wait_for(10s);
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
    EXPECT_TRUE(lines[0].starts_with("listening on http://orvantis.localhost:")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("/")) << lines[0];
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
