#include "diagnostics.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>

namespace orv::service {
namespace {

constexpr std::string_view kRemoved = "[removed]";

std::string Lowercase(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Names under which a configuration keeps secrets: "key", "host_key", "private_key", "password",
// "psk", "secret", "token" and their relatives. Public material ("cert", "ca", "keys" of authorised
// users) keeps its value.
bool NamesASecret(const std::string& name) {
  const std::string lower = Lowercase(name);
  return lower == "key" || lower.ends_with("_key") || lower.ends_with("-key") || lower == "psk" ||
         lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("token") != std::string::npos || lower.find("private") != std::string::npos;
}

bool HoldsAPrivateKey(const std::string& text) { return text.find("PRIVATE KEY") != std::string::npos; }

// Replaces secrets in place; `depth` bounds the walk (yaml-cpp itself refuses deeper documents).
void Redact(YAML::Node node, int depth) {
  if (depth > 64) return;
  if (node.IsMap()) {
    for (auto entry : node) {
      const bool secretName = entry.first.IsScalar() && NamesASecret(entry.first.Scalar());
      if (secretName || (entry.second.IsScalar() && HoldsAPrivateKey(entry.second.Scalar()))) {
        entry.second = std::string(kRemoved);
      } else {
        Redact(entry.second, depth + 1);
      }
    }
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      if (node[i].IsScalar() && HoldsAPrivateKey(node[i].Scalar())) {
        node[i] = std::string(kRemoved);
      } else {
        Redact(node[i], depth + 1);
      }
    }
  }
}

// Writes `node` back as YAML, multi-line texts (certificates) as literal blocks so they read as in
// the file.
void Emit(YAML::Emitter& out, const YAML::Node& node, int depth) {
  if (depth > 64) {
    out << YAML::Null;
  } else if (node.IsMap()) {
    out << YAML::BeginMap;
    for (const auto& entry : node) {
      out << YAML::Key;
      Emit(out, entry.first, depth + 1);
      out << YAML::Value;
      Emit(out, entry.second, depth + 1);
    }
    out << YAML::EndMap;
  } else if (node.IsSequence()) {
    out << YAML::BeginSeq;
    for (const auto& element : node) Emit(out, element, depth + 1);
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
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    Redact(root, 0);
    YAML::Emitter emitter;
    Emit(emitter, root, 0);
    std::string text = emitter.c_str();
    // A private key that sat somewhere the walk does not look (a key of a mapping, say) still goes.
    if (HoldsAPrivateKey(text)) return "(left out: it holds a private key the program could not single out)";
    return text;
  } catch (const std::exception& e) {
    return "(left out: not a YAML document: " + std::string(e.what()) + ")";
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

  Section(out, "the agent's last lines");
  if (report.agentLines.empty()) out += "(none)\n";
  for (const auto& line : report.agentLines) out += line + "\n";

  Section(out, "certificate");
  out += report.certificate + "\n";

  Section(out, "what the console knows");
  out +=
      report.pageReport.empty() ? "(nothing)\n" : report.pageReport + (report.pageReport.ends_with('\n') ? "" : "\n");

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

}  // namespace orv::service
