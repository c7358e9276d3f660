#pragma once
// The diagnostics file a user sends to support: what the program knows about the connection, with
// every secret left out.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// Shows one of the program's own folders in the file manager.
using OpenFolderFn = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Writes diagnostics-<YYYYMMDD-HHMMSS>.txt (UTF-8; "-2", "-3"... before ".txt" when that name is
// taken, never overwriting an earlier export) into the folder of `nebula`'s configuration, owner-only
// from the first byte: this build and system, the local time, `adapters` (one line each), the agent's
// state and last lines, the certificate, the configuration with its secrets removed and `pageReport`
// (what the console knows, at most 64 KiB). Then shows that folder with `openFolder` and gives the
// file's path. Any thread, several at once: each export takes a name of its own.
std::expected<std::string, std::string> WriteDiagnostics(const Nebula& nebula, const std::string& pageReport,
                                                         std::vector<std::string> adapters,
                                                         const OpenFolderFn& openFolder);

}  // namespace orv::service
