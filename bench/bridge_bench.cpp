// Round trip of service.Nebula.Status through the bridge, bound exactly as the program binds it:
// through the dispatcher alone (a pooled task per call, answer through the UI thread), and through the
// browser host over loopback HTTP with a keep-alive client.
#include <benchmark/benchmark.h>
#include <httplib.h>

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

}  // namespace

BENCHMARK_MAIN();
