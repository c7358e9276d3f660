// Feeds arbitrary bytes to the bridge as a call message from the page, the way every transport hands
// them over: through Dispatcher::Handle (the windows; the browser host uses the same parser and
// Dispatcher::Call), so parsing, method lookup, the argument count check, per-parameter decoding, the
// call on its own thread and the encoding of the answer all run as in the program. Any crash,
// sanitizer report or broken invariant is a finding.
#include <cstdint>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Record {
  std::string Name;
  std::vector<std::string> Ips;
};
nlohmann::ordered_json ToJson(const Record& r) { return {{"Name", r.Name}, {"Ips", r.Ips}}; }

const orv::bridge::Registry& FuzzRegistry() {
  static const orv::bridge::Registry registry = [] {
    orv::bridge::Registry r;
    // The parameter and result kinds the program binds, echoing the decoded values back so that
    // whatever the decoder accepted also passes through the encoder.
    r.Bind("service.Nebula.SetToken", [](std::string) {});
    r.Bind("service.Nebula.Status", [] { return std::int32_t{0}; });
    r.Bind("service.Nebula.DownloadConfig", [](std::string type, std::string id) -> std::expected<void, std::string> {
      if (type.empty()) return std::unexpected(id);
      return {};
    });
    r.Bind("service.Nebula.GetCert", [](std::string name) -> std::expected<Record, std::string> {
      return Record{name, {name, name}};
    });
    r.Bind("test.Mixed", [](std::int32_t n, bool b, std::string s) {
      return std::vector<std::string>{std::to_string(n), b ? "true" : "false", s};
    });
    r.Bind("test.Bytes", [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); });
    return r;
  }();
  return registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  // Answers are handed over on the calling thread here instead of a window's.
  static orv::bridge::Dispatcher dispatcher(FuzzRegistry(), [](std::function<void()> work) { work(); });
  std::vector<std::string> answers;
  std::mutex mutex;
  dispatcher.Handle(message, [&](std::string answer) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(answer));
  });
  // A call runs on a task of its own and counts as running until its answer has been handed over.
  while (dispatcher.running() > 0) std::this_thread::yield();

  std::lock_guard lock(mutex);
  Require(answers.size() <= 1);
  for (const auto& answer : answers) {
    // The answer is always valid JSON with the message's id, whatever bytes the texts held.
    auto parsed = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    Require(parsed.is_object() && parsed.contains("id") && (parsed.contains("result") != parsed.contains("error")));
    if (parsed.contains("error") && parsed["error"].get<std::string>().starts_with("error parsing arguments: ")) {
      Require(parsed["error"].get<std::string>().size() > std::string_view("error parsing arguments: ").size());
    }
  }
  return 0;
}
