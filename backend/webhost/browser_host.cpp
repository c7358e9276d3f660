#include "browser_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "encoding.h"
#include "http_server.h"
#include "log.h"
#include "shutdown.h"

namespace orv::webhost {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCallPath = "/bridge/call";

std::string RandomToken() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 8; ++i) {
    const auto word = device();
    for (int shift = 24; shift >= 0; shift -= 8) encoding::AppendHex(token, static_cast<std::uint8_t>(word >> shift));
  }
  return token;
}

bool SameText(std::string_view a, std::string_view b) {
  // Constant time for equal lengths, so a secret cannot be guessed byte by byte.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string JsonText(const nlohmann::ordered_json& json) {
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

http::Response JsonAnswer(int status, std::string body) {
  return http::Response{status, "application/json", {{"Cache-Control", "no-store"}}, std::move(body)};
}

http::Response JsonError(int status, std::string_view error) {
  return JsonAnswer(status, JsonText({{"error", error}}));
}

// What anyone without this run's session gets instead of the pages.
constexpr std::string_view kOpenPrintedAddressPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>orvantis-vnet</title></head>\n"
    "<body><p>Open the address printed in the terminal.</p></body></html>\n";

// The parts of a request target: "/a/b?x=1&token=s" -> "/a/b" and "x=1&token=s".
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

}  // namespace

struct BrowserHost::Impl {
  const bridge::Registry& registry;
  BrowserHostOptions options;
  std::string token = RandomToken();    // the bridge token, in the index page
  std::string secret = RandomToken();   // in the printed address, traded once for the session cookie
  std::string session = RandomToken();  // the session cookie's value
  std::string cookieName;               // per port: cookies do not tell ports apart
  bool secretUsed = false;              // only touched on the server's thread
  std::vector<std::string> hosts;       // accepted Host header values
  std::vector<std::string> origins;     // accepted Origin header values

  std::unique_ptr<AssetServer> assets;
  std::unique_ptr<http::Server> server;

  std::atomic<bool> closing{false};
  std::mutex stopMutex;
  std::condition_variable stopped;
  bool stopRequested = false;

  std::unique_ptr<bridge::Dispatcher> dispatcher;

  explicit Impl(const bridge::Registry& r, BrowserHostOptions o) : registry(r), options(std::move(o)) {}

  bool AllowedSite(const http::Request& head) const {
    auto host = Lowercase(head.Header("host").value_or(""));
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return false;
    auto origin = head.Header("origin");
    if (!origin) return true;
    return std::find(origins.begin(), origins.end(), Lowercase(*origin)) != origins.end();
  }

  bool HasSession(const http::Request& head) const {
    bool found = false;
    for (const auto& [name, value] : head.headers) {
      if (name != "cookie") continue;
      std::string_view rest = value;
      while (!rest.empty()) {
        auto semicolon = rest.find(';');
        auto pair = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        auto equals = pair.find('=');
        if (equals == std::string_view::npos || pair.substr(0, equals) != cookieName) continue;
        found = SameText(pair.substr(equals + 1), session) || found;
      }
    }
    return found;
  }

  // The first visit with the printed address: the secret becomes the session cookie, and the browser
  // goes on to the same address without it, so the secret is neither kept in the history nor usable
  // again.
  std::optional<http::Response> TradeSecret(const http::Request& head) {
    if (head.method != "GET" || secretUsed) return std::nullopt;
    auto [path, query] = SplitTarget(head.target);
    std::string rest;
    bool traded = false;
    while (!query.empty()) {
      auto amp = query.find('&');
      auto parameter = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (!traded && parameter.starts_with("token=") && SameText(parameter.substr(6), secret)) {
        traded = true;
        continue;
      }
      if (parameter.empty()) continue;
      if (!rest.empty()) rest += '&';
      rest += parameter;
    }
    if (!traded) return std::nullopt;
    secretUsed = true;
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
    std::string location(path);
    if (!rest.empty()) location.append("?").append(rest);
    http::Response redirect{302, "", {}, ""};
    redirect.headers = {
        {"Location", location},
        {"Set-Cookie", cookieName + "=" + session + "; Path=/; HttpOnly; SameSite=Strict"},
        {"Cache-Control", "no-store"},
    };
    return redirect;
  }

  // Everything but a bridge call is answered from the head, so no body is ever read for anyone without
  // the site, the session and the bridge token.
  std::optional<http::Response> OnHead(const http::Request& head) {
    if (!AllowedSite(head)) return JsonError(403, "request refused");
    bool isCall = SplitTarget(head.target).first == kCallPath && head.method == "POST";
    if (!HasSession(head)) {
      if (auto traded = TradeSecret(head)) return traded;
      if (isCall) return JsonError(403, "no session: open the address printed in the terminal");
      return http::Response{
          403, "text/html; charset=utf-8", {{"Cache-Control", "no-store"}}, std::string(kOpenPrintedAddressPage)};
    }
    if (!isCall) {
      auto answer = assets->Serve(head.method, head.target, AcceptsGzip(head.Header("accept-encoding").value_or("")));
      // The index page carries this run's token: never keep it for a later run.
      http::Response response{
          answer.status, answer.contentType, {{"Cache-Control", "no-store"}}, std::move(answer.body)};
      if (!answer.contentEncoding.empty()) response.headers.emplace_back("Content-Encoding", answer.contentEncoding);
      if (answer.hasGzipCopy) response.headers.emplace_back("Vary", "Accept-Encoding");
      return response;
    }
    if (!SameText(head.Header("x-bridge-token").value_or(""), token)) return JsonError(403, "bad bridge token");
    if (closing) return ClosingAnswer();
    return std::nullopt;
  }

  // A call that arrives, or is still waiting, while the host closes: its answer would be dropped.
  static http::Response ClosingAnswer() { return JsonError(503, "the host is closing"); }

  void OnCall(http::Request request, http::Reply reply) {
    auto call = bridge::ParseCallMessage(request.body);
    if (!call) {
      nlohmann::ordered_json answer;
      if (call.error().id) answer["id"] = *call.error().id;
      answer["error"] = call.error().error;
      return reply(JsonAnswer(400, JsonText(answer)));
    }
    if (closing) return reply(ClosingAnswer());
    // No time limit: a call may run for the agent's whole life, on a task of its own; the server
    // goes on with other requests meanwhile.
    dispatcher->Call(call->name, call->args, [reply, id = std::move(call->id)](bridge::Outcome outcome) {
      reply(JsonAnswer(200, bridge::AnswerMessage(id, outcome)));
    });
  }
};

std::expected<std::unique_ptr<BrowserHost>, std::string> BrowserHost::Start(const bridge::Registry& registry,
                                                                            BrowserHostOptions options) {
  auto impl = std::make_unique<Impl>(registry, std::move(options));
  Impl& self = *impl;
  // An answer is only handed to the server, which takes replies from any thread: it goes from the
  // call's own task at once, in the order the calls finish, with no hop through the stand-in window
  // thread (that one is for the start-up hook's work).
  self.dispatcher = std::make_unique<bridge::Dispatcher>(registry, [](std::function<void()> work) { work(); });
  // The embedded tree comes with gzip copies of its text files, made at build time; another tree is
  // served as it is.
  static const TableTree embeddedGzipCopies(EmbeddedGzipCopies());
  self.assets = std::make_unique<AssetServer>(self.options.tree ? *self.options.tree : EmbeddedPageTree(),
                                              bridge::PageScript(registry, bridge::HttpTransport(self.token)),
                                              self.options.tree ? nullptr : &embeddedGzipCopies);

  http::ServerOptions serverOptions;
  serverOptions.port = self.options.port;
  serverOptions.maxConnections = self.options.maxConnections;
  serverOptions.requestTimeout = self.options.requestTimeout;
  serverOptions.limits.maxBody = bridge::kMaxCallMessageBytes;
  http::Handler handler;
  handler.onHead = [&self](const http::Request& head) { return self.OnHead(head); };
  handler.onRequest = [&self](http::Request request, http::Reply reply) {
    self.OnCall(std::move(request), std::move(reply));
  };
  auto server = http::Server::Start(serverOptions, std::move(handler));
  if (!server) return std::unexpected(server.error());
  self.server = std::move(*server);

  const std::string port = std::to_string(self.server->port());
  self.cookieName = std::string("orv-session-").append(port);
  for (const auto& name : {Lowercase(self.options.hostName), std::string("127.0.0.1"), std::string("localhost")}) {
    auto host = std::string(name).append(":").append(port);
    self.hosts.push_back(host);
    self.origins.push_back(std::string("http://").append(host));
  }
  return std::unique_ptr<BrowserHost>(new BrowserHost(std::move(impl)));
}

BrowserHost::BrowserHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserHost::~BrowserHost() {
  Stop();
  impl_->server->Join();      // no request is handed to the dispatcher after this
  impl_->dispatcher.reset();  // waits for calls still running; their answers are dropped
  impl_->server.reset();
}

std::uint16_t BrowserHost::port() const { return impl_->server->port(); }
const std::string& BrowserHost::token() const { return impl_->token; }
std::string BrowserHost::origin() const { return "http://" + impl_->options.hostName + ":" + std::to_string(port()); }
std::string BrowserHost::address() const { return origin() + "/?token=" + impl_->secret; }

void BrowserHost::Stop() {
  {
    std::lock_guard lock(impl_->stopMutex);
    if (impl_->stopRequested) return;
    impl_->stopRequested = true;
  }
  impl_->closing = true;
  impl_->server->Stop(Impl::ClosingAnswer());
  impl_->stopped.notify_all();
}

void BrowserHost::Wait() {
  std::unique_lock lock(impl_->stopMutex);
  impl_->stopped.wait(lock, [&] { return impl_->stopRequested; });
}

std::size_t BrowserHost::runningCalls() const { return impl_->dispatcher->running(); }

bool BrowserHost::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->stopMutex);
  return impl_->stopped.wait_for(lock, timeout, [&] { return impl_->stopRequested; });
}

namespace {

std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
extern "C" void OnTerminationSignal(int) { signalled = true; }

}  // namespace

WindowHost MakeBrowserHost(BrowserHostOptions options) {
  return [options](const WindowSettings&, const bridge::Registry& registry,
                   const WindowHooks& hooks) -> std::expected<void, std::string> {
    // Scripts wait for these lines: each is flushed at once.
    auto print = options.print ? options.print : std::function<void(std::string_view)>(log::Line);
    auto host = BrowserHost::Start(registry, options);
    if (!host) return std::unexpected(host.error());

    signalled = false;
    auto previousInt = std::signal(SIGINT, OnTerminationSignal);
    auto previousTerm = std::signal(SIGTERM, OnTerminationSignal);

    print("listening on " + (*host)->address());
    print("bridge token: " + (*host)->token());

    std::thread startup;
    const bridge::PostEvent postEvent = [](std::string_view, const nlohmann::ordered_json&) {};
    if (hooks.onStartup) startup = std::thread([&] { hooks.onStartup(HostContext{postEvent}); });

    // A signal handler may only set a flag; this loop turns it into a stop.
    while (!signalled && !(*host)->WaitFor(50ms)) {
    }
    const auto closing = std::chrono::steady_clock::now();
    (*host)->Stop();

    if (startup.joinable()) startup.join();
    if (hooks.onShutdown) hooks.onShutdown();
    bridge::FinishCallsOrExit([&] { return (*host)->runningCalls(); }, closing + bridge::kCallsAtClose);
    host->reset();

    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
    return {};
  };
}

}  // namespace orv::webhost
