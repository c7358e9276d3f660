/*
 * Converts bytes to and from base64 and hex text. The base64 decoder looks symbols up in a table
 * built at compile time from the same alphabet the encoder indexes, so the two always agree.
 * Malformed base64 yields nothing rather than a partial result.
 */
#include "encoding.h"

#include <array>

namespace orv::encoding {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kLowerDigits = "0123456789abcdef";
constexpr std::string_view kUpperDigits = "0123456789ABCDEF";

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet. '=' is one of them, so the decoder has to test for it
  // before the lookup.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecodeTable = MakeDecodeTable();

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    // The bytes 4D 61 6E split into 19, 22, 5 and 46, giving "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63u]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // Missing bytes count as zero bits: a lone 4D gives 19 and 16, so "TQ==".
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(n >> 18) & 63u]);
    out.push_back(kAlphabet[(n >> 12) & 63u]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63u] : '=');
    out.push_back('=');
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  return EncodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t quantum = 0;
  std::size_t count = 0;    // symbols in the current group of four, padding included
  std::size_t padding = 0;  // padding symbols seen; after one, only padding and white space may follow
  for (const char c : text) {
    if (IsWhite(c)) continue;
    if (c == '=') {
      // One byte needs two symbols, so padding can only stand third or fourth in a group.
      if (count < 2) return std::nullopt;
      ++padding;
      ++count;
    } else {
      const std::int8_t value = kDecodeTable[static_cast<std::uint8_t>(c)];
      // `padding` is not reset between groups, so a symbol after a finished "TQ==" is refused too.
      if (value < 0 || padding > 0) return std::nullopt;
      quantum = (quantum << 6) | static_cast<std::uint32_t>(value);
      ++count;
    }
    if (count == 4) {
      // Fills the padded places with zero bits so the first byte lands at bit 16: "TQ==" holds
      // 0x4D0, shifted by 12 to 0x4D0000.
      quantum <<= 6 * padding;
      out.push_back(static_cast<std::uint8_t>(quantum >> 16));
      if (padding < 2) out.push_back(static_cast<std::uint8_t>(quantum >> 8));
      if (padding < 1) out.push_back(static_cast<std::uint8_t>(quantum));
      quantum = 0;
      count = 0;
    }
  }
  // A group cut short, such as "TQ" without padding, is refused; empty text decodes to no bytes.
  if (count != 0) return std::nullopt;
  return out;
}

// The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
bool IsBase64Symbol(char c) { return kDecodeTable[static_cast<std::uint8_t>(c)] >= 0; }

char HexDigit(unsigned nibble, HexCase letters) {
  return (letters == HexCase::Upper ? kUpperDigits : kLowerDigits)[nibble & 0xFu];
}

void AppendHex(std::string& out, std::uint8_t byte, HexCase letters) {
  out += HexDigit(byte >> 4, letters);
  out += HexDigit(byte & 0xFu, letters);
}

std::string Hex(std::span<const std::uint8_t> bytes, HexCase letters) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) AppendHex(text, b, letters);
  return text;
}

std::optional<std::uint8_t> HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace orv::encoding
