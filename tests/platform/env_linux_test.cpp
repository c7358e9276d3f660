// Environment lookups and the machine identity on Linux.
#include <gtest/gtest.h>

#include "env.h"
#include "machine_id.h"
#include "test_support.h"

namespace orv::platform {
namespace {

// Sets variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  // A null value removes the variable, while an empty string sets it to empty.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, since setenv may invalidate the pointer from
    // getenv; nullopt keeps "was unset" apart from "was empty".
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Newest first, so a name set twice ends at its oldest value: from 1, setting 2 then 3 saves 1
    // and 2, and undoing restores 2, then 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EnvTest, DataFolderFollowsTheXdgRules) {
  struct Case {
    const char* home;
    const char* dataHome;
    std::string expected;
  } cases[] = {
      {"/home/u", nullptr, "/home/u/.local/share"},
      {"/home/u", "", "/home/u/.local/share"},
      {"/home/u", "/data/xdg", "/data/xdg"},
      {"/home/u", "relative/ignored", "/home/u/.local/share"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the real HOME is back before the next one starts.
    ScopedEnv env;
    env.Set("HOME", c.home);
    env.Set("XDG_DATA_HOME", c.dataHome);
    EXPECT_EQ(AppDataDir(), c.expected);
    EXPECT_EQ(HomeDir(), c.home ? c.home : "");
  }
}

TEST(EnvTest, ExecutablePathIsThisProgram) {
  EXPECT_EQ(ExecutablePath(), std::filesystem::canonical("/proc/self/exe"));
  EXPECT_EQ(GetEnv("ORV_SURELY_UNSET_VARIABLE"), "");
}

TEST(MachineIdTest, ReadsTheSystemdMachineId) {
  std::string expected = test::ReadFile("/etc/machine-id");
  if (expected.empty()) expected = test::ReadFile("/var/lib/dbus/machine-id");
  if (expected.empty()) GTEST_SKIP() << "this machine has no machine id";
  // Without a line end, find gives npos and substr keeps the whole text.
  expected = expected.substr(0, expected.find('\n'));
  auto id = ReadMachineId();
  // Stops here on failure, because the next line dereferences the result.
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, expected);
}

}  // namespace
}  // namespace orv::platform
