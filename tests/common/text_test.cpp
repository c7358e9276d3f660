#include "text.h"

#include <gtest/gtest.h>

namespace orv::text {
namespace {

TEST(Text, EqualIgnoringCaseFoldsOnlyAsciiLetters) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"X-BRIDGE-TOKEN", "x-bridge-token", true},
      {"Host", "host ", false},
      {"Host", "Hos", false},
      {"@[", "`{", false},              // 0x20 apart, but not letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: UTF-8 is left alone
      {"Cookie", "Cookje", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiEqualIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(AsciiEqualIgnoringCase(c.a, c.b), AsciiLowercase(c.a) == AsciiLowercase(c.b)) << c.a;
  }
}

}  // namespace
}  // namespace orv::text
