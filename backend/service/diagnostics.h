#pragma once
// The diagnostics file a user sends to support: what the program knows about the connection, with
// every secret left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nebula.h"

namespace orv::service {

// The overlay configuration with its secrets replaced by "[removed]": every private key (pki.key,
// sshd.host_key, and a PEM private-key block wherever it stands) and the value of every key named like
// a key, password, secret or token. The result is YAML again, without the file's comments. Text that
// is not a YAML document is left out as a whole, with the reader's error in its place.
std::string RedactConfig(std::string_view yaml);

struct DiagnosticsReport {
  std::string version;                // "1.0.3"
  std::string build;                  // build type, compiler, system
  std::string system;                 // the operating system's name and version
  std::string localTime;              // "2026-12-14 15:04:05 +0800 (CST)"
  std::vector<std::string> adapters;  // one line each
  std::int32_t status = 0;
  AgentExit lastExit;
  std::vector<std::string> agentLines;
  std::string certificate;            // the details as GetCert gives them, or its error
  std::optional<std::string> config;  // nebula.yml's content, when it could be read
  std::string configProblem;          // why not, otherwise
  std::string pageReport;             // what the console knows: overlay IP, checks and their times
};

// The file's text, UTF-8. Every text in `secrets` (at least 8 bytes long) is replaced by "[removed]"
// wherever it appears, whatever section it came from.
std::string RenderDiagnostics(const DiagnosticsReport& report, const std::vector<std::string>& secrets);

}  // namespace orv::service
