// Round trip of service.Nebula.Status through the bridge, bound exactly as the program binds it:
// through the dispatcher alone (thread per call, answer through the UI thread), and through the
// browser host over loopback HTTP with a keep-alive client.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app.h"
#include "bridge.h"
#include "browser_host.h"
#include "nebula.h"

namespace {

struct Program {
  orv::app::App app;
  orv::service::Nebula nebula{std::filesystem::temp_directory_path() / "orv-bridge-bench" / "nebula.yml"};
  orv::bridge::Registry registry;
  Program() { orv::app::BindMethods(registry, app, nebula); }
};

// A window thread: runs handed-over work in order.
class UiThread {
 public:
  UiThread() : thread_([this] { Loop(); }) {}
  ~UiThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

void BM_StatusThroughDispatcher(benchmark::State& state) {
  Program program;
  UiThread ui;
  orv::bridge::Dispatcher dispatcher(program.registry, [&ui](std::function<void()> work) { ui.Post(std::move(work)); });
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
  const httplib::Headers headers{{"X-Bridge-Token", (*host)->token()}};
  const std::string body = R"({"name":"service.Nebula.Status","args":[]})";
  for (auto _ : state) {
    auto response = client.Post("/bridge/call", headers, body, "application/json");
    if (!response || response->body != R"({"result":0})") {
      state.SkipWithError("the call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusThroughBrowserHost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
