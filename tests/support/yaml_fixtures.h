#pragma once
// YAML documents that only a hostile sender writes: small texts that expand without end or beyond
// any sensible size once their aliases are followed.

#include <string>
#include <string_view>

namespace orv::test {

// `item` `count` times, joined by `separator`.
inline std::string Repeated(std::string_view item, int count, std::string_view separator) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += item;
  }
  return out;
}

// Nine levels of nine aliases each: about 290 bytes that name 9^9 texts.
inline std::string BillionLaughs() {
  std::string yaml = "a: &a [" + Repeated("\"lol\"", 9, ",") + "]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    const std::string previous = "*" + std::string(1, static_cast<char>(level - 1));
    yaml += std::string(1, level) + ": &" + std::string(1, level) + " [" + Repeated(previous, 9, ",") + "]\n";
  }
  return yaml;
}

// `levels` lists, each inside the one before: "[[[...]]]".
inline std::string NestedLists(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace orv::test
