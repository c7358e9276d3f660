// Non-ASCII folders on Windows: a user folder such as C:\Users\张伟 must reach the file system as
// itself. (std::filesystem::path's own narrow conversions use the C runtime's code page there.)
#include <gtest/gtest.h>

#include <windows.h>

#include "app_config.h"
#include "utf8_path.h"

namespace orv {
namespace {

TEST(Utf8Path, RoundTripsThroughTheWideForm) {
  const std::string text = "C:\\Users\\\xe5\xbc\xa0\xe4\xbc\x9f\\AppData";  // 张伟
  const auto path = platform::PathFromUtf8(text);
  EXPECT_EQ(path.wstring(), L"C:\\Users\\\u5f20\u4f1f\\AppData");
  EXPECT_EQ(platform::PathToUtf8(path), text);
}

TEST(Utf8Path, ConfigFolderIsCreatedInANonAsciiHomeFolder) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / (L"orv-\u5f20\u4f1f-" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::create_directories(home);
  wchar_t previous[1024] = {};
  const DWORD hadPrevious = GetEnvironmentVariableW(L"USERPROFILE", previous, 1024);
  SetEnvironmentVariableW(L"USERPROFILE", home.c_str());

  const std::string dir = config::AppConfig().GetConfigDir();

  SetEnvironmentVariableW(L"USERPROFILE", hadPrevious ? previous : nullptr);
  EXPECT_EQ(dir, platform::PathToUtf8(home / ".orvantis-vnet"));
  EXPECT_TRUE(std::filesystem::is_directory(home / ".orvantis-vnet"));
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

}  // namespace
}  // namespace orv
