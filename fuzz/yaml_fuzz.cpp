// Feeds arbitrary text to every reader of an overlay configuration: the bounded YAML reader, the
// certificate lookup and the diagnostics' redaction, which walks the document and writes it back. Any
// crash, sanitizer report, time-out (a walk that does not end) or broken invariant is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "certificate.h"
#include "diagnostics.h"
#include "yaml_guard.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orv::service::LoadBoundedYaml(text);
  (void)orv::service::ReadCertificateYaml(text);
  const std::string redacted = orv::service::RedactConfig(text);
  // What is shown is either the reason it was left out or YAML without a key block.
  Require(redacted.starts_with("(left out: ") || orv::service::RemovePrivateKeyBlocks(redacted) == redacted);
  return 0;
}
