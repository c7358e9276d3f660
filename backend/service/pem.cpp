#include "pem.h"

#include "encoding.h"

namespace orv::service::pem {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsWhite(char c) { return IsBlank(c) || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
// Printable ASCII except the hyphen.
bool IsLabelChar(char c) { return c >= 0x21 && c <= 0x7e && c != '-'; }

// A label as RFC 7468 allows it: label characters, each pair separated by at most one hyphen or blank.
bool IsValidLabel(std::string_view label) {
  if (label.empty()) return true;
  if (!IsLabelChar(label.front()) || !IsLabelChar(label.back())) return false;
  for (std::size_t i = 1; i < label.size(); ++i) {
    const bool separator = label[i] == '-' || label[i] == ' ';
    if (!separator && !IsLabelChar(label[i])) return false;
    if (separator && (label[i - 1] == '-' || label[i - 1] == ' ')) return false;
  }
  return true;
}

// Reads "<label>-----" at `pos`; on success moves `pos` past it.
std::optional<std::string_view> ReadLabel(std::string_view text, std::size_t& pos) {
  std::size_t end = pos;
  // A label lies on one line and never holds five hyphens in a row, so the first run of them ends it.
  while (end < text.size() && text.substr(end, kDashes.size()) != kDashes) {
    if (text[end] == '\r' || text[end] == '\n') return std::nullopt;
    ++end;
  }
  if (end == text.size()) return std::nullopt;
  const auto label = text.substr(pos, end - pos);
  if (!IsValidLabel(label)) return std::nullopt;
  pos = end + kDashes.size();
  return label;
}

// Blanks, then a line end (or, when `endOk`, the end of the text). Moves `pos` past them.
bool SkipToLineEnd(std::string_view text, std::size_t& pos, bool endOk) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos == text.size()) return endOk;
  if (text[pos] == '\r') {
    ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    return true;
  }
  if (text[pos] == '\n') {
    ++pos;
    return true;
  }
  return false;
}

// The block whose begin line starts at `begin`, if it is well formed.
std::optional<Block> DecodeBlockAt(std::string_view text, std::size_t begin) {
  std::size_t pos = begin + kBegin.size();
  const auto label = ReadLabel(text, pos);
  if (!label || !SkipToLineEnd(text, pos, false)) return std::nullopt;

  const std::size_t contentStart = pos;
  while (pos < text.size() && text[pos] != '-') {
    const char c = text[pos];
    if (!IsWhite(c) && c != '=' && !encoding::IsBase64Symbol(c)) return std::nullopt;
    ++pos;
  }
  const auto content = text.substr(contentStart, pos - contentStart);
  if (text.substr(pos, kEnd.size()) != kEnd) return std::nullopt;
  pos += kEnd.size();
  const auto endLabel = ReadLabel(text, pos);
  if (!endLabel || *endLabel != *label || !SkipToLineEnd(text, pos, true)) return std::nullopt;

  auto bytes = encoding::DecodeBase64(content);
  if (!bytes) return std::nullopt;
  return Block{std::string(*label), std::move(*bytes)};
}

}  // namespace

std::optional<Block> DecodeFirstBlock(std::string_view text) {
  for (std::size_t pos = text.find(kBegin); pos != std::string_view::npos; pos = text.find(kBegin, pos + 1)) {
    const bool lineStart = pos == 0 || text[pos - 1] == '\n' || text[pos - 1] == '\r';
    if (!lineStart) continue;
    if (auto block = DecodeBlockAt(text, pos)) return block;
  }
  return std::nullopt;
}

}  // namespace orv::service::pem
