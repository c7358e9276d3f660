// Windows argument quoting (portable code, run on every platform). The round trip through the
// system's own CommandLineToArgvW is in platform_win_test.cpp.
#include <gtest/gtest.h>

#include "windows_args.h"

namespace orv::platform {
namespace {

TEST(QuoteWindowsArg, FollowsTheRulesOfTheCommandLineSplitter) {
  struct Case {
    std::string arg, quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\dir\\file", "C:\\dir\\file"},      // backslashes alone stay as they are
      {"trailing\\", "trailing\\"},            // ... also at the end when no quotes are added
      {"a\"b", "a\\\"b"},                      // a quote is escaped, no enclosing quotes needed
      {"a\\\"b", "a\\\\\\\"b"},                // the backslash before a quote is doubled
      {"with space\\", "\"with space\\\\\""},  // backslashes before the closing quote are doubled
      {"x \\\\", "\"x \\\\\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"& | < > ^ %", "\"& | < > ^ %\""},  // nothing special for the splitter (cmd is never used)
      {"&calc", "&calc"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << "argument: " << c.arg;
}

TEST(WindowsCommandLine, JoinsProgramAndArgumentsWithBlanks) {
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\app\\nebula\\nebula.exe", {"-config", "C:\\Users\\A B\\n.yml"}),
            "\"C:\\Program Files\\app\\nebula\\nebula.exe\" -config \"C:\\Users\\A B\\n.yml\"");
  EXPECT_EQ(WindowsCommandLine("taskkill.exe", {"/IM", "nebula.exe", "/F"}), "taskkill.exe /IM nebula.exe /F");
}

}  // namespace
}  // namespace orv::platform
