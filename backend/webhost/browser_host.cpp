#include "browser_host.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "serial_queue.h"

namespace orv::webhost {

namespace {

using namespace std::chrono_literals;


// Counts the connection threads so that the host can wait for them before the server goes away.
struct ConnectionCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;

  void WaitIdle() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return running == 0; });
  }
};

// A thread for each connection instead of httplib's fixed pool: a bridge call may block for the
// agent's whole life and must not hold up other requests.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {}
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(count_->mutex);
      ++count_->running;
    }
    auto run = [count = count_, fn]() {
      fn();
      std::lock_guard lock(count->mutex);
      --count->running;
      count->idle.notify_all();
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      run();  // no thread to be had: serve this connection on the accepting thread
    }
  }
  void shutdown() override {}  // the host waits for the connections itself, after the shut-down hook

 private:
  std::shared_ptr<ConnectionCount> count_;
};

std::string RandomToken() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    auto word = device();
    for (int j = 0; j < 8; ++j, word >>= 4) token += kHex[word & 15];
  }
  return token;
}

bool SameText(std::string_view a, std::string_view b) {
  // Constant time for equal lengths, so the token cannot be guessed byte by byte.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string Lowercase(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string JsonText(const nlohmann::ordered_json& json) {
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

struct BrowserHost::Impl {
  const bridge::Registry& registry;
  BrowserHostOptions options;
  std::string token = RandomToken();
  std::uint16_t port = 0;
  std::vector<std::string> hosts;    // accepted Host header values
  std::vector<std::string> origins;  // accepted Origin header values

  std::unique_ptr<AssetServer> assets;
  std::shared_ptr<ConnectionCount> connections = std::make_shared<ConnectionCount>();
  httplib::Server server;
  socket_t listening = -1;  // the server's listening socket, once bound
  std::thread listener;

  std::atomic<bool> closing{false};
  std::mutex stopMutex;
  std::condition_variable stopped;
  bool stopRequested = false;

  // Declared last: destroyed first, so calls end before the queue their answers go through.
  std::unique_ptr<bridge::SerialQueue> ui = std::make_unique<bridge::SerialQueue>();
  std::unique_ptr<bridge::Dispatcher> dispatcher;

  explicit Impl(const bridge::Registry& r, BrowserHostOptions o) : registry(r), options(std::move(o)) {}

  bool Allowed(const httplib::Request& request) const {
    auto host = Lowercase(request.get_header_value("Host"));
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return false;
    if (!request.has_header("Origin")) return true;
    auto origin = Lowercase(request.get_header_value("Origin"));
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
  }

  void Refuse(httplib::Response& response, std::string_view why) {
    response.status = 403;
    response.set_content(JsonText({{"error", why}}), "application/json");
  }

  // A call that arrives, or is still waiting, while the host closes: its answer would be dropped.
  void AnswerClosing(httplib::Response& response) {
    response.status = 503;
    response.set_content(JsonText({{"error", "the host is closing"}}), "application/json");
  }

  void ServeAsset(const httplib::Request& request, httplib::Response& response) {
    auto answer = assets->Serve(request.method, request.target);
    response.status = answer.status;
    // The index page carries this run's token: never keep it for a later run.
    response.set_header("Cache-Control", "no-store");
    response.set_content(answer.body, answer.contentType);
  }

  void ServeCall(const httplib::Request& request, httplib::Response& response) {
    if (!SameText(request.get_header_value("X-Bridge-Token"), token)) return Refuse(response, "bad bridge token");

    auto body = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    std::string malformed;
    if (!body.is_object()) {
      malformed = "the call must be a JSON object";
    } else if (!body.contains("name") || !body["name"].is_string()) {
      malformed = "the call's \"name\" must be a string";
    } else if (body.contains("args") && !body["args"].is_array() && !body["args"].is_null()) {
      malformed = "the call's \"args\" must be an array";
    }
    if (!malformed.empty()) {
      response.status = 400;
      response.set_content(JsonText({{"error", malformed}}), "application/json");
      return;
    }
    auto args = body.contains("args") && body["args"].is_array() ? body["args"] : nlohmann::json::array();

    if (closing) return AnswerClosing(response);
    auto answer = std::make_shared<std::promise<bridge::Outcome>>();
    auto future = answer->get_future();
    dispatcher->Call(body["name"].get<std::string>(), args,
                     [answer](bridge::Outcome outcome) { answer->set_value(std::move(outcome)); });
    // No time limit: a call may run for the agent's whole life. Only the host closing ends the wait
    // early, since the answer of a call still running then is dropped.
    while (future.wait_for(100ms) != std::future_status::ready) {
      if (closing) return AnswerClosing(response);
    }
    auto outcome = future.get();
    response.set_content(JsonText(outcome ? nlohmann::ordered_json{{"result", *outcome}}
                                          : nlohmann::ordered_json{{"error", outcome.error()}}),
                         "application/json");
  }

  std::expected<void, std::string> Listen() {
    if (options.port == 0) {
      int bound = server.bind_to_any_port("127.0.0.1");
      if (bound <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
      port = static_cast<std::uint16_t>(bound);
    } else {
      if (!server.bind_to_port("127.0.0.1", options.port))
        return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(options.port));
      port = options.port;
    }
    // Debian's httplib is a compiled library that listens with a backlog of 5: a burst of
    // connections overflows it and the kernel falls back to SYN cookies, which now and then end a
    // connection before its request is read. Listening again on the bound socket widens the queue.
    if (listening >= 0 && ::listen(listening, SOMAXCONN) != 0)
      return std::unexpected(std::string("cannot listen on 127.0.0.1"));
    auto suffix = ":" + std::to_string(port);
    for (const auto& name : {Lowercase(options.hostName), std::string("127.0.0.1"), std::string("localhost")}) {
      hosts.push_back(name + suffix);
      origins.push_back("http://" + name + suffix);
    }
    listener = std::thread([this] { server.listen_after_bind(); });
    // A stop before the loop runs would be lost, so hand the host out only once it listens.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);
    return {};
  }
};

std::expected<std::unique_ptr<BrowserHost>, std::string> BrowserHost::Start(const bridge::Registry& registry,
                                                                            BrowserHostOptions options) {
  auto impl = std::make_unique<Impl>(registry, std::move(options));
  Impl& self = *impl;
  self.dispatcher = std::make_unique<bridge::Dispatcher>(
      registry, [&self](std::function<void()> work) { self.ui->Post(std::move(work)); });
  self.assets = std::make_unique<AssetServer>(self.options.tree ? *self.options.tree : EmbeddedPageTree(),
                                              bridge::PageScript(registry, bridge::HttpTransport(self.token)));

  auto& server = self.server;
  auto connections = self.connections;
  server.new_task_queue = [connections] { return new ThreadPerConnection(connections); };
  // httplib's default also sets SO_REUSEPORT, which would let a second host share a port that is
  // already taken instead of failing; keep only SO_REUSEADDR, for a quick restart on the same port.
  server.set_socket_options([&self](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    self.listening = sock;
  });
  server.set_tcp_nodelay(true);  // small answers go out at once instead of after the delayed ACK
  server.set_keep_alive_max_count(1000);
  server.set_payload_max_length(1 << 20);
  server.set_pre_routing_handler([&self](const httplib::Request& request, httplib::Response& response) {
    if (self.Allowed(request)) return httplib::Server::HandlerResponse::Unhandled;
    self.Refuse(response, "request refused");
    return httplib::Server::HandlerResponse::Handled;
  });
  auto asset = [&self](const httplib::Request& request, httplib::Response& response) {
    self.ServeAsset(request, response);
  };
  server.Get(".*", asset);
  server.Post("/bridge/call", [&self](const httplib::Request& request, httplib::Response& response) {
    self.ServeCall(request, response);
  });
  server.Post(".*", asset);
  server.Put(".*", asset);
  server.Patch(".*", asset);
  server.Delete(".*", asset);
  server.Options(".*", asset);

  if (auto listening = self.Listen(); !listening) return std::unexpected(listening.error());
  return std::unique_ptr<BrowserHost>(new BrowserHost(std::move(impl)));
}

BrowserHost::BrowserHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserHost::~BrowserHost() {
  Stop();
  impl_->closing = true;
  if (impl_->listener.joinable()) impl_->listener.join();
  // Connections first: a keep-alive connection can still be handing a call to the dispatcher. Each
  // one ends within a poll once `closing` is set.
  impl_->connections->WaitIdle();
  impl_->dispatcher.reset();  // waits for calls still running; their answers are dropped
  impl_->ui.reset();
}

std::uint16_t BrowserHost::port() const { return impl_->port; }
const std::string& BrowserHost::token() const { return impl_->token; }
std::string BrowserHost::origin() const {
  return "http://" + impl_->options.hostName + ":" + std::to_string(impl_->port);
}

Dispatch BrowserHost::dispatch() {
  return [impl = impl_.get()](std::function<void()> work) { impl->ui->Post(std::move(work)); };
}

void BrowserHost::Stop() {
  {
    std::lock_guard lock(impl_->stopMutex);
    if (impl_->stopRequested) return;
    impl_->stopRequested = true;
  }
  impl_->server.stop();
  impl_->stopped.notify_all();
}

void BrowserHost::Wait() {
  std::unique_lock lock(impl_->stopMutex);
  impl_->stopped.wait(lock, [&] { return impl_->stopRequested; });
}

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
    auto print = options.print ? options.print : [](std::string_view line) {
      std::cout << line << std::endl;  // flushed: scripts wait for these lines
    };
    auto host = BrowserHost::Start(registry, options);
    if (!host) return std::unexpected(host.error());

    signalled = false;
    auto previousInt = std::signal(SIGINT, OnTerminationSignal);
    auto previousTerm = std::signal(SIGTERM, OnTerminationSignal);

    print("listening on " + (*host)->origin() + "/");
    print("bridge token: " + (*host)->token());

    std::thread startup;
    if (hooks.onStartup) startup = std::thread([&] { hooks.onStartup(HostContext{(*host)->dispatch()}); });

    // A signal handler may only set a flag; this loop turns it into a stop.
    while (!signalled && !(*host)->WaitFor(50ms)) {
    }
    (*host)->Stop();

    if (startup.joinable()) startup.join();
    if (hooks.onShutdown) hooks.onShutdown();
    host->reset();

    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
    return {};
  };
}

}  // namespace orv::webhost
