#pragma once
// Small text helpers shared by every layer.

#include <string>
#include <string_view>

namespace orv::text {

// `text` with the ASCII letters A-Z lowered; every other byte (UTF-8 included) as it was.
std::string AsciiLowercase(std::string_view text);

// Whether `a` and `b` are the same text once their ASCII letters are lowered (HTTP field names, host
// names), without making a lowered copy of either.
bool AsciiEqualIgnoringCase(std::string_view a, std::string_view b);

// Whether `text` holds a NUL byte: such a text would be cut short by every system call it reaches.
inline bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF)
// without control characters (C0, DEL, C1): a text that can be shown on one line as it is.
bool IsDisplayText(std::string_view text);

}  // namespace orv::text
