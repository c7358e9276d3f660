/*
 * Checks the Base64 and hex helpers in both directions. Fixed tables pin the exact text and the
 * inputs that must be refused, while loops over byte values, symbols and digits catch slips in a
 * lookup that a few samples would miss. Decoding reports failure as an empty optional, which is
 * distinct from successfully decoding to no bytes.
 */
#include "encoding.h"

#include <gtest/gtest.h>

namespace orv::encoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Base64, DecodesStandardPaddedTextAndIgnoresWhiteSpace) {
  // With white space removed, the fifth text is TWFuTQ==, giving "Man" and then "M". The sixth
  // uses symbols 62 and 63 in turn, whose bits regroup into fb ff bf.
  const struct {
    const char* text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"", Bytes{}},
      {"TQ==", ToBytes("M")},
      {"TWE=", ToBytes("Ma")},
      {"TWFu", ToBytes("Man")},
      {" TW\r\nFu\tTQ\v=\f= \n", ToBytes("ManM")},
      {"+/+/", Bytes{0xfb, 0xff, 0xbf}},
      {"TQ", std::nullopt},        // padding missing
      {"TQ=", std::nullopt},       // padding short
      {"T===", std::nullopt},      // too much padding
      {"=TQ=", std::nullopt},      // padding first
      {"TQ==TQ==", std::nullopt},  // data after the padding
      {"TQ=A", std::nullopt},      // data inside the padding
      {"TQ===", std::nullopt},     // a fifth symbol
      {"TW-u", std::nullopt},      // URL alphabet
      {"TW_u", std::nullopt},
      {"TWF", std::nullopt},  // not a whole group
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(Base64, EncodingRoundTrips) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // The lengths leave remainders 0, 1 and 2 when divided by three, so both padding forms and none
  // occur. 256 bytes need 86 groups, or 344 symbols.
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
    const Bytes bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    const std::string text = EncodeBase64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(DecodeBase64(text), bytes) << length;
  }
  EXPECT_EQ(EncodeBase64(ToBytes("Ma")), "TWE=");
  EXPECT_EQ(EncodeBase64(ToBytes("M")), "TQ==");
}

TEST(Base64, EncodesWithPadding) {
  // The last input gives its length because a literal holding a zero byte would otherwise end
  // there.
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64(c.in), c.out) << c.in;
}

TEST(Base64, SymbolsAreTheStandardAlphabetOnly) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int c = 0; c < 256; ++c) {
    // Where char is signed, values from 128 up turn negative here and must still be answered with
    // false.
    const char symbol = static_cast<char>(c);
    EXPECT_EQ(IsBase64Symbol(symbol), alphabet.find(symbol) != std::string_view::npos) << c;
  }
}

TEST(Hex, EncodesHighNibbleFirstInEitherCase) {
  const struct {
    Bytes bytes;
    const char* lower;
    const char* upper;
  } cases[] = {
      {{}, "", ""},
      {{0x00}, "00", "00"},
      {{0x0f, 0xf0}, "0ff0", "0FF0"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef", "0123456789ABCDEF"},
      {{0xff}, "ff", "FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.bytes), c.lower);
    EXPECT_EQ(Hex(c.bytes, HexCase::Upper), c.upper);
    // Starting from "x" shows that AppendHex keeps the text already there.
    std::string appended = "x";
    for (const std::uint8_t b : c.bytes) AppendHex(appended, b, HexCase::Upper);
    EXPECT_EQ(appended, std::string("x") + c.upper);
  }
}

TEST(Hex, ReadsDigitsOfEitherCaseAndNothingElse) {
  for (unsigned n = 0; n < 16; ++n) {
    EXPECT_EQ(HexValue(HexDigit(n)), n);
    EXPECT_EQ(HexValue(HexDigit(n, HexCase::Upper)), n);
  }
  // Most of these sit directly beside a digit range, such as '/' before '0', ':' after '9' and '@'
  // before 'A', where a bound off by one would show.
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '%', '\0'}) EXPECT_EQ(HexValue(c), std::nullopt) << c;
}

}  // namespace
}  // namespace orv::encoding
