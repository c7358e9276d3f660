#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace orv::service::proto {

// Wire types of the protocol-buffers encoding; 6 and 7 are not valid.
enum class WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// One field as read from the wire. `scalar` holds the value of varint and fixed-width fields; `bytes`
// the payload of a length-delimited field (a view into the reader's input). A group is consumed whole
// and reported as kStartGroup with no value, so callers skip it like any unknown field.
struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::kVarint;
  std::uint64_t scalar = 0;
  std::span<const std::uint8_t> bytes;
};

// Reads the fields of one message in order. Every length is checked against the end of the input
// before use, so truncated or malformed input is an error and never a read past the end.
//
// Threads: one thread at a time (each certificate read makes its own).
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool AtEnd() const { return pos_ == data_.size(); }

  // The next field. Must not be called at the end.
  std::expected<Field, std::string> Next();

  // A bare varint, as the elements of a packed run are written.
  std::expected<std::uint64_t, std::string> ReadVarint();

 private:
  std::expected<std::uint64_t, std::string> ReadFixed(std::size_t width);
  std::expected<std::span<const std::uint8_t>, std::string> ReadLengthDelimited();
  std::expected<void, std::string> SkipGroup(std::uint32_t number);
  std::expected<Field, std::string> ReadTag();

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Appends the values of a repeated uint32 field to `out`, accepting both encodings: one varint per
// field (unpacked) or a length-delimited run of varints (packed). Values wider than 32 bits are
// truncated, as for any uint32 field. Fields of another wire type are not this field's encoding and
// are left to the caller.
std::expected<void, std::string> AppendRepeatedUint32(const Field& field, std::vector<std::uint32_t>& out);

// True when `text` is well-formed UTF-8 (proto3 requires it of string fields).
bool IsValidUtf8(std::span<const std::uint8_t> text);

}  // namespace orv::service::proto
