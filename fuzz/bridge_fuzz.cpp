// Feeds arbitrary bytes to the bridge as a call message from the page: parsing, method lookup, the
// argument count check, per-parameter decoding and the encoding of the answer, run synchronously (the
// dispatcher's threads add nothing to the decoding). Any crash, sanitizer report or broken invariant is
// a finding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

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
    r.Bind("service.Nebula.DownloadConfig",
           [](std::string type, std::string id) -> std::expected<void, std::string> {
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
  auto call = orv::bridge::ParseCallMessage(message);
  if (!call) {
    Require(!call.error().error.empty());
    if (call.error().id) {
      auto answer = orv::bridge::AnswerMessage(*call.error().id, std::unexpected(call.error().error));
      Require(nlohmann::json::accept(answer));
    }
    return 0;
  }
  Require(call->args.is_array());
  auto invocation = orv::bridge::PrepareCall(FuzzRegistry(), call->name, call->args);
  orv::bridge::Outcome outcome =
      invocation ? (*invocation)() : orv::bridge::Outcome(std::unexpected(invocation.error()));
  if (!invocation && FuzzRegistry().Find(call->name) != nullptr) {
    Require(invocation.error().starts_with("error parsing arguments: "));
  }
  // The answer is always valid JSON, whatever bytes the texts held.
  auto answer = orv::bridge::AnswerMessage(call->id, outcome);
  Require(nlohmann::json::accept(answer));
  Require(!orv::bridge::AnswerScript(answer).contains("</"));
  return 0;
}
