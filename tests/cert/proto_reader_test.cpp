/*
 * Exercises the protobuf wire reader from whole messages down to single helpers. Well-formed
 * messages come mostly from ProtoWriter and malformed ones are spelled out as bytes; ReadAll pulls
 * fields from a Reader until the end or the first error. The remaining tests feed fields from Next
 * to AppendRepeatedUint32, and byte strings to IsValidUtf8.
 */
#include "proto_reader.h"

#include <gtest/gtest.h>

#include "cert_fixtures.h"

namespace orv::service::proto {
namespace {

using test::Bytes;
using test::ProtoWriter;

// Reads every field of `data`; the first error, or the fields read.
std::expected<std::vector<Field>, std::string> ReadAll(const Bytes& data) {
  Reader reader(data);
  std::vector<Field> fields;
  // AtEnd is asked between fields, so input that stops inside a field reaches Next and comes back
  // as an error. Fields read before it are then dropped.
  while (!reader.AtEnd()) {
    auto field = reader.Next();
    if (!field) return std::unexpected(field.error());
    fields.push_back(*field);
  }
  return fields;
}

TEST(ProtoReader, ReadsEveryWireTypeAndSkipsGroupsWhole) {
  const Bytes payload{1, 2, 3};
  ProtoWriter message;
  message.Varint(1, 300)
      .Fixed64(2, 0x0102030405060708)
      .Bytes(3, payload)
      .StartGroup(4)
      .Varint(1, 7)
      .StartGroup(5)  // nested group, closed before the outer one
      .Fixed32(2, 9)
      .EndGroup(5)
      .Bytes(3, Bytes{0xff})
      .EndGroup(4)
      .Fixed32(536870911, 0xdeadbeef)  // the largest field number
      .Varint(6, UINT64_MAX);

  auto fields = ReadAll(message.bytes());
  ASSERT_TRUE(fields) << fields.error();
  // A group counts as one entry however much it holds: fields 1, 2 and 3, group 4, the largest
  // number and field 6 make six. The inner fields 1, 5 and 3 must not appear.
  ASSERT_EQ(fields->size(), 6u);
  EXPECT_EQ((*fields)[0].number, 1u);
  EXPECT_EQ((*fields)[0].scalar, 300u);
  EXPECT_EQ((*fields)[1].type, WireType::kFixed64);
  EXPECT_EQ((*fields)[1].scalar, 0x0102030405060708u);
  EXPECT_EQ(Bytes((*fields)[2].bytes.begin(), (*fields)[2].bytes.end()), payload);
  EXPECT_EQ((*fields)[3].type, WireType::kStartGroup);
  EXPECT_EQ((*fields)[3].number, 4u);
  EXPECT_EQ((*fields)[4].number, 536870911u);
  EXPECT_EQ((*fields)[4].scalar, 0xdeadbeefu);
  EXPECT_EQ((*fields)[5].scalar, UINT64_MAX);
}

// Malformed input is an error at the first fault and never a read past the end.
TEST(ProtoReader, RejectsMalformedInput) {
  // A tag is the field number times 8 plus the wire type: 0x0b opens group 1, and 0x14 closes
  // group 2. The tag 80 80 80 80 10 is 2^32, hence number 2^29, one too many. Nine varint bytes
  // carry 63 bits, so a tenth may add a single bit: 0x01 fits, 0x02 overflows. The huge length is
  // 2^64-1, which would wrap if added to a position before the bounds check.
  const struct {
    const char* name;
    Bytes data;
    const char* error;
  } cases[] = {
      {"tag cut off", {0x80}, "protobuf: truncated varint"},
      {"varint value cut off", {0x08, 0xff, 0xff}, "protobuf: truncated varint"},
      {"varint of eleven bytes",
       {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       "protobuf: varint overflows 64 bits"},
      {"tenth varint byte above one",
       {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
       "protobuf: varint overflows 64 bits"},
      {"length beyond the end", {0x0a, 0x05, 'a', 'b'}, "protobuf: truncated length-delimited field"},
      {"huge length",
       {0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       "protobuf: truncated length-delimited field"},
      {"fixed64 cut off", {0x09, 1, 2, 3, 4, 5, 6, 7}, "protobuf: truncated fixed-width field"},
      {"fixed32 cut off", {0x0d, 1, 2, 3}, "protobuf: truncated fixed-width field"},
      {"wire type 6", {0x0e}, "protobuf: invalid wire type 6"},
      {"wire type 7", {0x0f}, "protobuf: invalid wire type 7"},
      {"field number 0", {0x00, 0x00}, "protobuf: invalid field number 0"},
      {"field number above 2^29-1", {0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, "protobuf: invalid field number 536870912"},
      {"end group without start", {0x0c}, "protobuf: end group 1 without a start"},
      {"group never closed", {0x0b, 0x08, 0x01}, "protobuf: truncated group"},
      {"group closed by another number", {0x0b, 0x14}, "protobuf: end group 2 does not match start group 1"},
      {"field inside a group cut off", {0x0b, 0x12, 0x09}, "protobuf: truncated length-delimited field"},
  };
  for (const auto& c : cases) {
    auto fields = ReadAll(c.data);
    ASSERT_FALSE(fields) << c.name;
    EXPECT_EQ(fields.error(), c.error) << c.name;
  }
}

TEST(ProtoReader, RepeatedUint32PackedAndUnpackedGiveTheSameValues) {
  ProtoWriter message;
  // The third packed value keeps its low 32 bits, so 0x100000005 becomes 5. The empty run adds
  // nothing.
  message
      .Packed(2, {1, 0xffffffff, 0x1'0000'0005})  // wider than 32 bits: truncated like any uint32
      .Unpacked(2, {7, 8})
      .Packed(2, {})
      .Fixed32(2, 99);  // not an encoding of this field: left to the caller
  std::vector<std::uint32_t> values;
  Reader reader(message.bytes());
  while (!reader.AtEnd()) {
    auto field = reader.Next();
    ASSERT_TRUE(field) << field.error();
    // Values are added behind those already there, in message order. The Fixed32 field must also
    // return success while leaving the list unchanged.
    ASSERT_TRUE(AppendRepeatedUint32(*field, values));
  }
  EXPECT_EQ(values, (std::vector<std::uint32_t>{1, 0xffffffff, 5, 7, 8}));
}

TEST(ProtoReader, PackedRunEndingInsideAVarintIsAnError) {
  // The run's length covers one and a half varints; the rest of the message must not complete it.
  ProtoWriter message;
  // On the wire the field's content is 01 80, followed by a stray 01. A reader that ran past the
  // run would join 80 01 into 128 instead of failing.
  message.Bytes(2, Bytes{0x01, 0x80}).Raw({0x01});
  Reader reader(message.bytes());
  auto field = reader.Next();
  ASSERT_TRUE(field);
  std::vector<std::uint32_t> values;
  auto result = AppendRepeatedUint32(*field, values);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "protobuf: truncated varint");
}

TEST(ProtoReader, Utf8Validation) {
  // Overlong forms are refused although they decode to a character: c0 af and e0 80 af both give
  // 0x2f, which must be written as one byte. The bytes f4 90 80 80 give 0x110000, one above the
  // last code point.
  const struct {
    Bytes text;
    bool valid;
  } cases[] = {
      {test::ToBytes(""), true},
      {test::ToBytes("plain"), true},
      {test::ToBytes("研发组 é €"), true},
      {{0xf0, 0x9f, 0x98, 0x80}, true},   // U+1F600
      {{0xf4, 0x8f, 0xbf, 0xbf}, true},   // U+10FFFF
      {{0x80}, false},                    // stray continuation byte
      {{0xc3}, false},                    // cut off
      {{0xe4, 0xb8}, false},              // cut off
      {{0xc0, 0xaf}, false},              // overlong "/"
      {{0xe0, 0x80, 0xaf}, false},        // overlong
      {{0xed, 0xa0, 0x80}, false},        // surrogate U+D800
      {{0xf4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xff}, false},
      {{'a', 0xc3, 'b'}, false},  // lead byte followed by no continuation
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace orv::service::proto
