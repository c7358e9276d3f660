#pragma once
// Text in this program is UTF-8; file system paths are std::filesystem::path. Converting between the
// two must go through these: on Windows, path's own narrow-string conversions use the C runtime's
// code page, not UTF-8, so a home folder such as C:\Users\张伟 would name a different folder. On
// POSIX both are plain copies.
#include <filesystem>
#include <string>
#include <string_view>

namespace orv::platform {

inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace orv::platform
