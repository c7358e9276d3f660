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

// The overlay configuration with its secrets replaced by "[removed]": the whole value of every key
// whose name, compared without case and without "_", "-", "." or blanks, contains key, password,
// passwd, pwd, passphrase, secret, token, credential, auth, psk or private; every key that is itself a
// mapping or list, with its value; every PEM private-key block wherever it stands. The result is YAML
// again, without the file's comments. Text that is not a YAML document, or one the bounded reader
// refuses, is left out as a whole, with the reason in its place.
std::string RedactConfig(std::string_view yaml);

// `text` with every PEM private-key block ("-----BEGIN ... PRIVATE KEY-----" to its END line, in any
// letter case and spacing) replaced by "[removed]"; a block without an END line takes the rest of
// the text with it.
std::string RemovePrivateKeyBlocks(std::string_view text);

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
