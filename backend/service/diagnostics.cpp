#include "diagnostics.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "local_zone.h"
#include "private_files.h"
#include "system_info.h"
#include "text.h"
#include "utf8_path.h"
#include "version.h"
#include "yaml_guard.h"

namespace orv::service {
namespace {

constexpr std::string_view kRemoved = "[removed]";
// The redacted configuration is shown only up to this size; the reader's budget keeps it near it.
constexpr std::size_t kMaxRedactedBytes = 8 << 20;

// A key's name as the rules compare it: lower case, without the separators that tell words apart.
std::string Folded(std::string_view name) {
  std::string folded;
  for (const char c : text::AsciiLowercase(name))
    if (c != '_' && c != '-' && c != '.' && c != ' ' && c != '\t') folded += c;
  return folded;
}

// Names under which a configuration may keep a secret, in any spelling: "key", "host_key",
// "ApiKey", "passwd", "psks", "credentials", "auth"... When unsure, the value goes: it may also take
// public material with it ("keys" of authorised users), which support can do without.
bool NamesASecret(std::string_view name) {
  static constexpr std::string_view kWords[] = {"key",   "password",   "passwd", "pwd", "passphrase", "secret",
                                                "token", "credential", "auth",   "psk", "private"};
  const std::string folded = Folded(name);
  for (const auto word : kWords)
    if (folded.find(word) != std::string::npos) return true;
  return false;
}

bool HoldsAPrivateKey(std::string_view text) {
  const std::string folded = Folded(text);
  return folded.find("privatekey") != std::string::npos;
}

// The run of at least three dashes at `at`, and the position after it; npos when there is none.
std::size_t AfterDashes(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] == '-') ++end;
  return end - at >= 3 ? end : std::string_view::npos;
}

std::size_t AfterBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// For a PEM boundary line "-----<word> <label>-----" at `at` (any case, any blanks): the label and
// the position after the closing dashes.
struct Boundary {
  std::string label;
  std::size_t end;
};
std::optional<Boundary> ReadBoundary(std::string_view lower, std::size_t at, std::string_view word) {
  std::size_t i = AfterDashes(lower, at);
  if (i == std::string_view::npos) return std::nullopt;
  i = AfterBlanks(lower, i);
  if (lower.substr(i, word.size()) != word) return std::nullopt;
  i += word.size();
  // The label ends at the closing dashes, on the same line and within a sensible length.
  const std::size_t close = lower.find("---", i);
  if (close == std::string_view::npos || close - i > 128) return std::nullopt;
  const auto label = lower.substr(i, close - i);
  if (label.find('\n') != std::string_view::npos) return std::nullopt;
  std::size_t end = close;
  while (end < lower.size() && lower[end] == '-') ++end;
  return Boundary{Folded(label), end};
}

}  // namespace

std::string RemovePrivateKeyBlocks(std::string_view text) {
  const std::string lower = text::AsciiLowercase(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = lower.find("---"); at != std::string::npos; at = lower.find("---", at)) {
    const auto begin = ReadBoundary(lower, at, "begin");
    if (!begin || begin->label.find("privatekey") == std::string::npos) {
      at = std::max(at + 1, begin ? begin->end : at + 1);
      continue;
    }
    // The block ends after its END line; a block that never ends takes the rest of the text with it.
    std::size_t blockEnd = lower.size();
    for (std::size_t e = lower.find("---", begin->end); e != std::string::npos; e = lower.find("---", e + 1)) {
      if (const auto end = ReadBoundary(lower, e, "end")) {
        blockEnd = end->end;
        break;
      }
    }
    out.append(text.substr(copied, at - copied));
    out.append(kRemoved);
    copied = at = blockEnd;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

namespace {

// Replaces secrets in place. The document came through the bounded reader, so the walk, aliases
// followed, stays within its budget.
void Redact(YAML::Node node) {
  if (node.IsMap()) {
    for (auto entry : node) {
      if (!entry.first.IsScalar()) {
        // A mapping or list as a key: what it holds is anybody's guess, so it goes with its value.
        entry.first = std::string(kRemoved);
        entry.second = std::string(kRemoved);
      } else if (NamesASecret(entry.first.Scalar()) ||
                 (entry.second.IsScalar() && HoldsAPrivateKey(entry.second.Scalar()))) {
        entry.second = std::string(kRemoved);
      } else {
        Redact(entry.second);
      }
    }
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      if (node[i].IsScalar() && HoldsAPrivateKey(node[i].Scalar())) {
        node[i] = std::string(kRemoved);
      } else {
        Redact(node[i]);
      }
    }
  }
}

// Writes `node` back as YAML, multi-line texts (certificates) as literal blocks so they read as in
// the file.
void Emit(YAML::Emitter& out, const YAML::Node& node) {
  if (node.IsMap()) {
    out << YAML::BeginMap;
    for (const auto& entry : node) {
      out << YAML::Key;
      Emit(out, entry.first);
      out << YAML::Value;
      Emit(out, entry.second);
    }
    out << YAML::EndMap;
  } else if (node.IsSequence()) {
    out << YAML::BeginSeq;
    for (const auto& element : node) Emit(out, element);
    out << YAML::EndSeq;
  } else if (node.IsScalar()) {
    const std::string& text = node.Scalar();
    if (text.find('\n') != std::string::npos) out << YAML::Literal;
    out << text;
  } else {
    out << YAML::Null;
  }
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

void Section(std::string& out, std::string_view title) {
  out += "\n== ";
  out += title;
  out += " ==\n";
}

}  // namespace

std::string RedactConfig(std::string_view yaml) {
  auto root = LoadBoundedYaml(yaml);
  if (!root) {
    if (root.error().starts_with("refused: ")) return "(left out: " + root.error().substr(9) + ")";
    return "(left out: not a YAML document: " + root.error() + ")";
  }
  try {
    Redact(*root);
    YAML::Emitter emitter;
    Emit(emitter, *root);
    if (emitter.size() > kMaxRedactedBytes)
      return "(left out: it would take more than " + std::to_string(kMaxRedactedBytes) + " bytes)";
    std::string text = RemovePrivateKeyBlocks(emitter.c_str());
    // A private key that sat somewhere the walk does not look still goes, with the rest.
    if (HoldsAPrivateKey(text)) return "(left out: it holds a private key the program could not single out)";
    return text;
  } catch (const std::exception& e) {
    return "(left out: " + std::string(e.what()) + ")";
  }
}

std::string RenderDiagnostics(const DiagnosticsReport& report, const std::vector<std::string>& secrets) {
  std::string out = "orvantis-vnet diagnostics\n";
  out += "version: " + report.version + "\n";
  out += "build: " + report.build + "\n";
  out += "system: " + report.system + "\n";
  out += "local time: " + report.localTime + "\n";

  Section(out, "network adapters");
  if (report.adapters.empty()) out += "(none)\n";
  for (const auto& adapter : report.adapters) out += adapter + "\n";

  Section(out, "overlay agent");
  out += "status: " + std::to_string(report.status) + (report.status == 1 ? " (running)\n" : " (not running)\n");
  out += "last run ended: " + report.lastExit.reason;
  if (!report.lastExit.detail.empty()) out += " (" + report.lastExit.detail + ")";
  out += "\n";

  // The agent's lines and the page's report are text from outside: a key block in them goes too.
  Section(out, "the agent's last lines");
  if (report.agentLines.empty()) out += "(none)\n";
  std::string lines;
  for (const auto& line : report.agentLines) lines += line + "\n";
  out += RemovePrivateKeyBlocks(lines);

  Section(out, "certificate");
  out += RemovePrivateKeyBlocks(report.certificate) + "\n";

  Section(out, "what the console knows");
  out += report.pageReport.empty()
             ? "(nothing)\n"
             : RemovePrivateKeyBlocks(report.pageReport) + (report.pageReport.ends_with('\n') ? "" : "\n");

  Section(out, "nebula.yml, secrets removed");
  if (report.config) {
    out += RedactConfig(*report.config) + "\n";
  } else {
    out += "(" + report.configProblem + ")\n";
  }

  for (const auto& secret : secrets)
    if (secret.size() >= 8) ReplaceAll(out, secret, kRemoved);
  return out;
}

namespace {

constexpr std::size_t kMaxPageReport = 64 * 1024;
constexpr std::uintmax_t kMaxConfigShown = 1 << 20;
constexpr int kMaxDiagnosticsPerSecond = 100;

std::string Formatted(const std::tm& local, const char* format) {
  char text[128];
  const std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

// "2026-12-14 15:04:05 UTC+08:00 (CST)"
std::string LocalTimeText(std::time_t now) {
  const std::tm local = platform::LocalCalendarTime(now);
  std::string text = Formatted(local, "%Y-%m-%d %H:%M:%S");
  const auto offset = platform::LocalUtcOffset(std::chrono::sys_seconds(std::chrono::seconds(now)));
  if (offset) {
    const auto minutes = offset->count() / 60;
    char zone[32];
    std::snprintf(zone, sizeof zone, " UTC%c%02lld:%02lld", minutes < 0 ? '-' : '+',
                  static_cast<long long>((minutes < 0 ? -minutes : minutes) / 60),
                  static_cast<long long>((minutes < 0 ? -minutes : minutes) % 60));
    text += zone;
  }
  const std::string name = Formatted(local, "%Z");
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

}  // namespace

std::expected<std::string, std::string> WriteDiagnostics(const Nebula& nebula, const std::string& pageReport,
                                                         std::vector<std::string> adapters,
                                                         const OpenFolderFn& openFolder) {
  namespace fs = std::filesystem;
  DiagnosticsReport report;
  report.version = std::string(config::Version);
  report.build = std::string(config::Build);
  report.system = platform::OperatingSystemName();
  const std::time_t now = std::time(nullptr);
  report.localTime = LocalTimeText(now);
  report.adapters = std::move(adapters);
  report.status = nebula.Status();
  report.lastExit = nebula.LastExit();
  report.agentLines = nebula.RecentAgentLines();
  if (auto cert = nebula.GetCert()) {
    auto json = ToJson(*cert);
    report.certificate = json ? json->dump(2) : json.error();
  } else {
    report.certificate = "(cannot read it: " + cert.error() + ")";
  }
  const fs::path config = nebula.config();
  std::error_code error;
  const auto size = fs::file_size(config, error);
  if (error) {
    report.configProblem = "cannot read " + platform::PathToUtf8(config) + ": " + error.message();
  } else if (size > kMaxConfigShown) {
    report.configProblem = "left out: " + std::to_string(size) + " bytes";
  } else {
    std::ifstream in(config, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    report.config = content.str();
  }
  report.pageReport = pageReport.substr(0, kMaxPageReport);
  if (pageReport.size() > kMaxPageReport) report.pageReport += "\n(cut at 64 KiB)";

  const std::string text = RenderDiagnostics(report, {nebula.Token()});
  const fs::path folder = config.parent_path();
  if (auto made = platform::EnsurePrivateFolder(folder); !made) return std::unexpected(made.error());
  // Each export is a file of its own: a second one within the same second gets "-2", and so on.
  const std::string stem = "diagnostics-" + Formatted(platform::LocalCalendarTime(now), "%Y%m%d-%H%M%S");
  fs::path file;
  for (int n = 1;; ++n) {
    // Appended piece by piece: g++ 12 at -O3 takes `"-" + std::to_string(n)` here for an overlapping
    // copy (a false -Wrestrict), which breaks the optimised build.
    std::string name = stem;
    if (n > 1) name.append("-").append(std::to_string(n));
    file = folder / name.append(".txt");
    auto written = platform::WriteNewPrivateFile(file, text);
    if (!written) return std::unexpected(written.error());
    if (*written) break;
    if (n == kMaxDiagnosticsPerSecond)
      return std::unexpected("open " + platform::PathToUtf8(file) + ": too many diagnostics files in one second");
  }
  // The file is written either way; a file manager that cannot be started changes nothing about it.
  (void)openFolder(folder);
  return platform::PathToUtf8(file);
}

}  // namespace orv::service
