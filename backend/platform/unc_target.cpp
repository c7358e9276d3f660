#include "unc_target.h"

namespace orv::platform {

namespace {

bool IsIPv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('.', i);
    if (end == std::string_view::npos) end = text.size();
    const auto part = text.substr(i, end - i);
    // Decimal only, no leading zeros (which some resolvers read as octal), 0-255.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

// A DNS host name: dot-separated labels of letters, digits and inner hyphens, each 1-63 long, the
// last not all digits (resolvers would read "010.1.2.3" as an address, and not the one it shows).
bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  const auto last = text.substr(text.rfind('.') + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return false;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('.', i);
    if (end == std::string_view::npos) end = text.size();
    const auto label = text.substr(i, end - i);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    i = end + 1;
  }
  return true;
}

// A share name as SMB servers accept them: 1-80 characters, none of the reserved ones.
bool IsShareName(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  std::size_t characters = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) return false;
    if ((byte & 0xC0) != 0x80) ++characters;  // UTF-8 continuation bytes are part of one character
  }
  return characters <= 80;
}

}  // namespace

std::expected<std::string, std::string> ParseUncTarget(std::string_view path) {
  auto refuse = [&] {
    return std::unexpected("refusing to open \"" + std::string(path) +
                           "\": only a network host or share (\\\\host or \\\\host\\share) can be opened");
  };
  if (!path.starts_with("\\\\")) return refuse();
  const auto rest = path.substr(2);
  const auto slash = rest.find('\\');
  const auto host = rest.substr(0, slash);
  if (!IsIPv4(host) && !IsHostName(host)) return refuse();
  if (slash != std::string_view::npos && !IsShareName(rest.substr(slash + 1))) return refuse();
  return std::string(path);
}

}  // namespace orv::platform
