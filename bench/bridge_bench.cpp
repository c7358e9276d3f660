// Round trip of service.Nebula.Status through the bridge, bound exactly as the program binds it:
// through the dispatcher alone (a pooled task per call, answer through the UI thread), and through the
// browser host over loopback HTTP with a keep-alive client, alone and against a bare libmicrohttpd
// server that answers the same call with nothing of ours in between.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <microhttpd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app.h"
#include "bridge.h"
#include "browser_host.h"
#include "nebula.h"
#include "serial_queue.h"

namespace {

struct Program {
  orv::app::App app;
  orv::service::Nebula nebula{std::filesystem::temp_directory_path() / "orv-bridge-bench" / "nebula.yml"};
  orv::bridge::Registry registry;
  Program() { orv::app::BindMethods(registry, app, nebula); }
};

void BM_StatusThroughDispatcher(benchmark::State& state) {
  Program program;
  orv::bridge::SerialQueue ui;
  orv::bridge::Dispatcher dispatcher(program.registry, ui.Dispatch());
  const std::string message = R"({"id":1,"name":"service.Nebula.Status","args":[]})";
  for (auto _ : state) {
    std::promise<std::string> answer;
    dispatcher.Handle(message, [&](std::string a) { answer.set_value(std::move(a)); });
    auto text = answer.get_future().get();
    if (text != R"({"id":1,"result":0})") state.SkipWithError(text.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusThroughDispatcher)->UseRealTime();

void BM_StatusThroughBrowserHost(benchmark::State& state) {
  Program program;
  orv::webhost::BrowserHostOptions options;
  options.print = [](std::string_view) {};
  auto host = orv::webhost::BrowserHost::Start(program.registry, options);
  if (!host) {
    state.SkipWithError(host.error().c_str());
    return;
  }
  httplib::Client client("127.0.0.1", (*host)->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do
  // The printed address, as a browser opens it: its secret becomes the session cookie.
  auto address = (*host)->address();
  auto traded = client.Get(address.substr(address.find("/?token=")));
  if (!traded || traded->status != 302) {
    state.SkipWithError("the printed address gave no session");
    return;
  }
  auto cookie = traded->get_header_value("Set-Cookie");
  const httplib::Headers headers{{"X-Bridge-Token", (*host)->token()}, {"Cookie", cookie.substr(0, cookie.find(';'))}};
  const std::string body = R"({"id":1,"name":"service.Nebula.Status","args":[]})";
  for (auto _ : state) {
    auto response = client.Post("/bridge/call", headers, body, "application/json");
    if (!response || response->body != R"({"id":1,"result":0})") {
      state.SkipWithError("the call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusThroughBrowserHost)->UseRealTime();

// The least a server on the same library does for the call: read the body, answer the fixed answer.
class BareServer {
 public:
  BareServer() {
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &Answer, nullptr,
                               MHD_OPTION_END);
  }
  ~BareServer() {
    if (daemon_) MHD_stop_daemon(daemon_);
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  std::uint16_t port() const { return daemon_ ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port : 0; }

 private:
  static MHD_Result Answer(void*, MHD_Connection* connection, const char*, const char*, const char*, const char* data,
                           size_t* size, void** context) {
    if (*context == nullptr) {
      *context = new std::string;
      return MHD_YES;
    }
    auto* body = static_cast<std::string*>(*context);
    if (*size != 0) {
      body->append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    static constexpr std::string_view kAnswer = R"({"id":1,"result":0})";
    auto* response =
        MHD_create_response_from_buffer(kAnswer.size(), const_cast<char*>(kAnswer.data()), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, "Content-Type", "application/json");
    auto queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    delete body;
    *context = nullptr;
    return queued;
  }
  MHD_Daemon* daemon_ = nullptr;
};

// The browser host and the bare server in one run, a block of calls to each in turn, each through a
// keep-alive client of its own; "ratio" is the host's calls per second over the bare server's.
void BM_BrowserHostAgainstBareServer(benchmark::State& state) {
  Program program;
  orv::webhost::BrowserHostOptions options;
  options.print = [](std::string_view) {};
  auto host = orv::webhost::BrowserHost::Start(program.registry, options);
  BareServer bare;
  if (!host || bare.port() == 0) {
    state.SkipWithError("a server did not start");
    return;
  }
  httplib::Client hostClient("127.0.0.1", (*host)->port());
  httplib::Client bareClient("127.0.0.1", bare.port());
  for (auto* client : {&hostClient, &bareClient}) {
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
  }
  auto address = (*host)->address();
  auto traded = hostClient.Get(address.substr(address.find("/?token=")));
  if (!traded || traded->status != 302) {
    state.SkipWithError("the printed address gave no session");
    return;
  }
  auto cookie = traded->get_header_value("Set-Cookie");
  const httplib::Headers headers{{"X-Bridge-Token", (*host)->token()}, {"Cookie", cookie.substr(0, cookie.find(';'))}};
  const std::string body = R"({"id":1,"name":"service.Nebula.Status","args":[]})";
  constexpr int kBlock = 50;
  using Clock = std::chrono::steady_clock;
  Clock::duration hostTime{}, bareTime{};
  auto timeBlock = [&](httplib::Client& client, Clock::duration& total) {
    auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      auto response = client.Post("/bridge/call", headers, body, "application/json");
      if (!response || response->body != R"({"id":1,"result":0})") return false;
    }
    total += Clock::now() - start;
    return true;
  };
  for (auto _ : state) {
    if (!timeBlock(hostClient, hostTime) || !timeBlock(bareClient, bareTime)) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  auto calls = static_cast<double>(state.iterations()) * kBlock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["host_us"] = seconds(hostTime) / calls * 1e6;
  state.counters["bare_us"] = seconds(bareTime) / calls * 1e6;
  state.counters["ratio"] = seconds(bareTime) / seconds(hostTime);
}
BENCHMARK(BM_BrowserHostAgainstBareServer)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
