/*
 * Decodes protocol-buffers wire data held in memory, field by field, and reports malformed input
 * as an error string. Next reads a tag and then the value its wire type calls for; the reads all
 * advance the shared offset pos_, so fields come out in input order. Payloads are views, so the
 * input has to outlive the fields taken from it. After an error pos_ may stand in the middle of a
 * field, and reading on would misinterpret what follows. The two free functions work on payloads
 * already read, unpacking repeated integers and checking text.
 */
#include "proto_reader.h"

namespace orv::service::proto {

namespace {

// A 32-bit tag less the three bits of the wire type leaves 29 bits, so the largest number is
// 536870911.
constexpr std::uint32_t kMaxFieldNumber = (1u << 29) - 1;
// Seven bits per byte: nine bytes would reach only 63 bits, so a full 64-bit value takes ten.
constexpr std::size_t kMaxVarintBytes = 10;

std::string Truncated(const char* what) { return std::string("protobuf: truncated ") + what; }

}  // namespace

std::expected<std::uint64_t, std::string> Reader::ReadVarint() {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (pos_ == data_.size()) return std::unexpected(Truncated("varint"));
    const std::uint8_t byte = data_[pos_++];
    // The tenth byte carries only the 64th bit.
    if (i == kMaxVarintBytes - 1 && byte > 1) return std::unexpected("protobuf: varint overflows 64 bits");
    // Groups come lowest first: bytes ac 02 give 0x2c = 44, then 2 << 7 = 256, together 300.
    value |= std::uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80u) == 0) return value;
  }
  return std::unexpected("protobuf: varint overflows 64 bits");
}

std::expected<std::uint64_t, std::string> Reader::ReadFixed(std::size_t width) {
  // pos_ never passes the end, so the subtraction cannot wrap.
  if (data_.size() - pos_ < width) return std::unexpected(Truncated("fixed-width field"));
  std::uint64_t value = 0;
  // Lowest byte first, whatever the host's byte order: 01 02 00 00 gives 0x0201 = 513.
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{data_[pos_ + i]} << (8 * i);
  pos_ += width;
  return value;
}

std::expected<std::span<const std::uint8_t>, std::string> Reader::ReadLengthDelimited() {
  auto length = ReadVarint();
  if (!length) return std::unexpected(length.error());
  // Compared as a 64-bit value before the cast below, so a huge length can neither be cut down by
  // the cast nor wrap an addition to pos_.
  if (*length > data_.size() - pos_) return std::unexpected(Truncated("length-delimited field"));
  auto payload = data_.subspan(pos_, static_cast<std::size_t>(*length));
  pos_ += payload.size();
  return payload;
}

std::expected<Field, std::string> Reader::ReadTag() {
  auto tag = ReadVarint();
  if (!tag) return std::unexpected(tag.error());
  // The low three bits are the wire type and the rest the number: 0x12 is 18, so field 2 of type
  // 2, length-delimited.
  const std::uint64_t number = *tag >> 3;
  const auto type = static_cast<std::uint8_t>(*tag & 7u);
  if (number == 0 || number > kMaxFieldNumber)
    return std::unexpected("protobuf: invalid field number " + std::to_string(number));
  // Past this check the cast yields a declared enumerator, which the switches without a default
  // case depend on.
  if (type > static_cast<std::uint8_t>(WireType::kFixed32))
    return std::unexpected("protobuf: invalid wire type " + std::to_string(type));
  Field field;
  field.number = static_cast<std::uint32_t>(number);
  field.type = static_cast<WireType>(type);
  return field;
}

// Consumes fields up to the end-group tag that closes `number`, nested groups included. Iterative, so
// deeply nested input cannot exhaust the stack.
std::expected<void, std::string> Reader::SkipGroup(std::uint32_t number) {
  // Numbers of the groups still open, innermost last. The caller has already consumed the start
  // tag of `number`.
  std::vector<std::uint32_t> open{number};
  while (!open.empty()) {
    if (AtEnd()) return std::unexpected(Truncated("group"));
    auto field = ReadTag();
    if (!field) return std::unexpected(field.error());
    switch (field->type) {
      case WireType::kVarint:
        // Values are read only to move pos_ past them.
        if (auto v = ReadVarint(); !v) return std::unexpected(v.error());
        break;
      case WireType::kFixed64:
        if (auto v = ReadFixed(8); !v) return std::unexpected(v.error());
        break;
      case WireType::kFixed32:
        if (auto v = ReadFixed(4); !v) return std::unexpected(v.error());
        break;
      case WireType::kLengthDelimited:
        // The payload is stepped over whole, so bytes in it that resemble an end-group tag do not
        // close anything.
        if (auto v = ReadLengthDelimited(); !v) return std::unexpected(v.error());
        break;
      case WireType::kStartGroup:
        open.push_back(field->number);
        break;
      case WireType::kEndGroup:
        if (field->number != open.back())
          return std::unexpected("protobuf: end group " + std::to_string(field->number) +
                                 " does not match start group " + std::to_string(open.back()));
        // Closing the outermost group empties the list and ends the loop, with pos_ just behind
        // its end tag.
        open.pop_back();
        break;
    }
  }
  return {};
}

std::expected<Field, std::string> Reader::Next() {
  auto field = ReadTag();
  if (!field) return field;
  switch (field->type) {
    case WireType::kVarint: {
      auto v = ReadVarint();
      if (!v) return std::unexpected(v.error());
      field->scalar = *v;
      break;
    }
    case WireType::kFixed64:
    case WireType::kFixed32: {
      // The raw bits land in `scalar`, a 32-bit value in the low half; reading them as signed or
      // floating point is up to the caller.
      auto v = ReadFixed(field->type == WireType::kFixed64 ? 8 : 4);
      if (!v) return std::unexpected(v.error());
      field->scalar = *v;
      break;
    }
    case WireType::kLengthDelimited: {
      auto v = ReadLengthDelimited();
      if (!v) return std::unexpected(v.error());
      field->bytes = *v;
      break;
    }
    case WireType::kStartGroup:
      if (auto v = SkipGroup(field->number); !v) return std::unexpected(v.error());
      break;
    case WireType::kEndGroup:
      // SkipGroup consumes the end tags of the groups it skips, so one that turns up here closes
      // nothing.
      return std::unexpected("protobuf: end group " + std::to_string(field->number) + " without a start");
  }
  return field;
}

std::expected<void, std::string> AppendRepeatedUint32(const Field& field, std::vector<std::uint32_t>& out) {
  if (field.type == WireType::kVarint) {
    out.push_back(static_cast<std::uint32_t>(field.scalar));
    return {};
  }
  // Success with `out` unchanged, so the result alone does not tell that the type did not fit.
  if (field.type != WireType::kLengthDelimited) return {};
  Reader packed(field.bytes);
  // A packed run is a plain sequence of varints; read them with a reader over the run alone so that a
  // varint cannot spill past it.
  while (!packed.AtEnd()) {
    auto value = packed.ReadVarint();
    // Elements decoded before the bad one stay in `out`.
    if (!value) return std::unexpected(value.error());
    out.push_back(static_cast<std::uint32_t>(*value));
  }
  return {};
}

bool IsValidUtf8(std::span<const std::uint8_t> text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t codePoint = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1;
      codePoint = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2;
      codePoint = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3;
      codePoint = lead & 0x07u;
    } else {
      return false;  // continuation byte, overlong lead (c0, c1) or beyond U+10FFFF (f5..ff)
    }
    // The lead byte and its continuation bytes must all be there: with two bytes left and `extra`
    // 2 the sequence is cut short.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t next = text[i + k];
      if ((next & 0xc0u) != 0x80u) return false;
      codePoint = (codePoint << 6) | (next & 0x3fu);
    }
    // Two-byte forms need no test, as leads c0 and c1 are already refused. The bytes e0 80 af
    // decode to 0x2f, which is below 0x800 and so overlong.
    const bool overlong = (extra == 2 && codePoint < 0x800) || (extra == 3 && codePoint < 0x10000);
    const bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
    // Lead f4 alone does not keep the value in range: f4 90 80 80 decodes to 0x110000.
    if (overlong || surrogate || codePoint > 0x10ffff) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace orv::service::proto
