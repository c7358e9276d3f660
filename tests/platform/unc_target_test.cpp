// The network places the shell may be handed, and everything else it must never see: the same rules
// on every platform (this test also runs under wine).
#include "unc_target.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::platform {
namespace {

TEST(ParseUncTarget, TakesOnlyANetworkHostOrShare) {
  // Everything the shell would run or open with the program's rights is refused before it starts.
  struct Case {
    const char* path;
    bool accepted;
  } cases[] = {
      {"\\\\10.42.0.1", true},
      {"\\\\10.42.0.1\\share", true},
      {"\\\\nas-7.local\\My Share", true},
      {"\\\\NAS\\照片", true},
      {"\\\\nas\\c$", true},
      {"", false},
      {"\\\\", false},
      {"\\\\10.42.0.1\\", false},
      {"\\\\10.42.0.1\\share\\setup.exe", false},
      {"\\\\10.42.0.1\\share\\", false},
      {"\\\\10.42.0.256", false},
      {"\\\\010.1.2.3", false},
      {"\\\\-h", false},
      {"\\\\nas..local", false},
      {"\\\\host name", false},
      {"\\\\?\\C:\\Windows\\notepad.exe", false},
      {"\\\\.\\pipe\\x", false},
      {"\\\\nas\\a:b", false},
      {"\\\\nas\\..", false},
      {"/tmp/x.sh", false},
      {"C:\\Windows\\System32\\cmd.exe", false},
      {"file:///etc/passwd", false},
      {"smb://nas/share", false},
      {"-h", false},
      {"\\\\nas\\share\nx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto target = ParseUncTarget(c.path);
    EXPECT_EQ(target.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(target.error(), "refusing to open \"" + std::string(c.path) +
                                    "\": only a network host or share (\\\\host or \\\\host\\share) can be opened");
    }
  }
  // A share name of 80 characters passes, 81 do not; a character outside ASCII counts once.
  EXPECT_TRUE(ParseUncTarget("\\\\nas\\" + std::string(80, 's')));
  EXPECT_FALSE(ParseUncTarget("\\\\nas\\" + std::string(81, 's')));
  std::string chinese;
  for (int i = 0; i < 80; ++i) chinese += "照";
  EXPECT_TRUE(ParseUncTarget("\\\\nas\\" + chinese));
}

}  // namespace
}  // namespace orv::platform
