/*
 * Pins down which PEM block DecodeFirstBlock takes from a text and when it finds none. A table
 * puts good and malformed blocks in front of one known block, so a wrongly accepted or wrongly
 * fatal prefix shows in the label and bytes returned. Two further tests cover texts with no usable
 * block and a block that ends the input.
 */
#include "pem.h"

#include <gtest/gtest.h>

#include "cert_fixtures.h"

namespace orv::service::pem {
namespace {

using test::Bytes;
using test::ToBytes;

// Which block counts: the first well-formed one. Every text here holds a good "CERT" block with the
// content "Man" at its end, so the case shows whether what comes before it is taken, passed over or
// makes the search fail.
TEST(Pem, FirstWellFormedBlockCounts) {
  const std::string good = "-----BEGIN CERT-----\nTWFu\n-----END CERT-----\n";
  // A malformed prefix must give up its own begin line and nothing more. In "no end line" the CERT
  // block follows directly, so a search that skipped ahead to the next end line would lose it.
  const struct {
    const char* name;
    std::string before;
    std::string label;  // label of the block found
    Bytes bytes;
  } cases[] = {
      {"alone", "", "CERT", ToBytes("Man")},
      {"explanatory text before", "Subject: laptop\n\n", "CERT", ToBytes("Man")},
      {"another well-formed block first", "-----BEGIN OTHER-----\nTQ==\n-----END OTHER-----\n", "OTHER", ToBytes("M")},
      {"empty label", "-----BEGIN -----\n-----END -----\n", "", Bytes{}},
      {"label with blank and hyphen", "-----BEGIN A B-C-----\r\nTQ==\r\n-----END A B-C-----\r\n", "A B-C",
       ToBytes("M")},
      {"blanks after the lines", "-----BEGIN X-----  \nTQ==\n-----END X-----\t\n", "X", ToBytes("M")},
      {"content spread over lines", "-----BEGIN X-----\nT\n Q\n=\n=\n-----END X-----\n", "X", ToBytes("M")},
      {"begin line not at line start", "  -----BEGIN X-----\nTQ==\n-----END X-----\n", "CERT", ToBytes("Man")},
      {"end label differs", "-----BEGIN X-----\nTQ==\n-----END Y-----\n", "CERT", ToBytes("Man")},
      {"no end line", "-----BEGIN X-----\nTQ==\n", "CERT", ToBytes("Man")},
      {"text after the begin line", "-----BEGIN X----- trailing\nTQ==\n-----END X-----\n", "CERT", ToBytes("Man")},
      {"header line in the content", "-----BEGIN X-----\nProc-Type: 4\nTQ==\n-----END X-----\n", "CERT",
       ToBytes("Man")},
      {"broken base64", "-----BEGIN X-----\nTQ=\n-----END X-----\n", "CERT", ToBytes("Man")},
      {"text after the end line", "-----BEGIN X-----\nTQ==\n-----END X----- x\n", "CERT", ToBytes("Man")},
      {"double blank in label", "-----BEGIN A  B-----\nTQ==\n-----END A  B-----\n", "CERT", ToBytes("Man")},
      {"label ending in hyphen", "-----BEGIN A------\nTQ==\n-----END A------\n", "CERT", ToBytes("Man")},
  };
  for (const auto& c : cases) {
    // The trailing text makes sure the good block is also recognised when it does not end the
    // input.
    auto block = DecodeFirstBlock(c.before + good + "trailing text\n");
    ASSERT_TRUE(block) << c.name;
    EXPECT_EQ(block->label, c.label) << c.name;
    EXPECT_EQ(block->bytes, c.bytes) << c.name;
  }
}

TEST(Pem, NoBlock) {
  // Near misses of the good block: no end line, everything on one line, a begin line not at the
  // line start, and an end line one hyphen short.
  for (const char* text :
       {"", "/etc/nebula/host.crt", "-----BEGIN CERT-----\nTWFu\n", "-----BEGIN CERT-----TWFu-----END CERT-----",
        "x-----BEGIN CERT-----\nTWFu\n-----END CERT-----", "-----BEGIN CERT-----\nTWFu\n-----END CERT----"})
    EXPECT_FALSE(DecodeFirstBlock(text)) << text;
}

TEST(Pem, BlockAtTheVeryEndWithoutLineEnd) {
  // A lone carriage return counts as a line end here, and the end line needs none after it.
  auto block = DecodeFirstBlock("-----BEGIN CERT-----\rTWFu\r-----END CERT-----");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->bytes, ToBytes("Man"));
}

}  // namespace
}  // namespace orv::service::pem
