// Files with this PC's secrets: owner-only from the first byte, in a folder only its owner may enter.
#include "private_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "env.h"
#include "test_support.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(EnsurePrivateFolder, CreatesOrNarrowsTheFolderToItsOwner) {
  test::TempDir base;
  struct Case {
    const char* name;
    int existingMode;  // -1: not there yet
  } cases[] = {{"new", -1}, {"open to everybody", 0777}, {"readable by others", 0755}, {"already private", 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = base / c.name;
    if (c.existingMode >= 0) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(c.existingMode)), 0);
      test::WriteFile(folder / "nebula.yml", "kept");
    }
    auto made = EnsurePrivateFolder(folder);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(ModeOf(folder), 0700u);
    if (c.existingMode >= 0) {
      EXPECT_EQ(test::ReadFile(folder / "nebula.yml"), "kept");
    }
  }
  test::WriteFile(base / "a file", "x");
  auto notAFolder = EnsurePrivateFolder(base / "a file");
  ASSERT_FALSE(notAFolder);
  EXPECT_THAT(notAFolder.error(), ::testing::HasSubstr("Not a directory"));
  auto noParent = EnsurePrivateFolder(base / "missing" / "child");
  ASSERT_FALSE(noParent);
  EXPECT_THAT(noParent.error(), ::testing::HasSubstr("No such file or directory"));
}

TEST(WriteNewPrivateFile, WritesOwnerOnlyAndNeverOverwrites) {
  test::TempDir base;
  const fs::path file = base / "nebula.yml.tmp1";
  auto written = WriteNewPrivateFile(file, "pki: {}\n");
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(*written);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(test::ReadFile(file), "pki: {}\n");

  auto again = WriteNewPrivateFile(file, "other");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(test::ReadFile(file), "pki: {}\n");

  // A link planted where the file is to go is not followed.
  ASSERT_EQ(::symlink((base / "elsewhere").c_str(), (base / "planted").c_str()), 0);
  auto planted = WriteNewPrivateFile(base / "planted", "secret");
  ASSERT_TRUE(planted) << planted.error();
  EXPECT_FALSE(*planted);
  EXPECT_FALSE(fs::exists(base / "elsewhere"));
}

// Another local account watches a folder it can see into and opens each new file as soon as it
// appears. Files made owner-only from the first byte are never readable to it; a file created with the
// default mode and narrowed afterwards was, in about two of five tries.
TEST(WriteNewPrivateFile, AnotherAccountWatchingNeverReadsOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the watcher as another account";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
  test::TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0777), 0);
  const auto openWatcher = ExecutablePath().parent_path() / "open_watcher";
  const std::string command = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + openWatcher.string() +
                              " '" + base.path().string() + "'";
  FILE* watcher = ::popen(command.c_str(), "r");
  ASSERT_NE(watcher, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, watcher), nullptr);
  ASSERT_STREQ(line, "ready\n");

  constexpr int kFiles = 300;
  const std::string secret(4096, 'k');
  for (int i = 0; i < kFiles; ++i) {
    auto written = WriteNewPrivateFile(base / ("nebula.yml.tmp" + std::to_string(i)), secret);
    ASSERT_TRUE(written && *written);
  }
  test::WriteFile(base / "stop", "");
  ASSERT_NE(std::fgets(line, sizeof line, watcher), nullptr);
  ::pclose(watcher);
  int seen = -1, opened = -1;
  ASSERT_EQ(std::sscanf(line, "seen %d opened %d", &seen, &opened), 2) << line;
  EXPECT_EQ(seen, kFiles);  // the watcher really looked at every one
  EXPECT_EQ(opened, 0);
}

}  // namespace
}  // namespace orv::platform
