#pragma once

// Byte encodings shared by the host: base64 (RFC 4648, standard alphabet, padded) and hex digits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::encoding {

// Standard base64 with padding.
std::string EncodeBase64(std::span<const std::uint8_t> bytes);
std::string EncodeBase64(std::string_view bytes);

// Standard base64 with padding, white space ignored. Nothing when malformed.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

// One of the 64 symbols of the standard alphabet (not the padding).
bool IsBase64Symbol(char c);

enum class HexCase { Lower, Upper };

// The hex digit of `nibble` (0-15).
char HexDigit(unsigned nibble, HexCase letters = HexCase::Lower);

// Appends `byte` as two hex digits, high nibble first.
void AppendHex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::Lower);

// Two hex digits per byte, high nibble first.
std::string Hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower);

// The value of a hex digit of either case, or nothing for any other character.
std::optional<std::uint8_t> HexValue(char c);

}  // namespace orv::encoding
