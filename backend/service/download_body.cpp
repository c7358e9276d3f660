/*
 * Builds a small JSON request body by joining fixed key texts with quoted values. JsonQuote copies
 * or escapes ASCII byte by byte and asks Utf8SequenceLength about whatever starts at 0x80 or
 * above. The answer decides between copying a whole sequence and replacing one byte, so the output
 * stays valid UTF-8 for any input.
 */
#include "download_body.h"

#include <cstdint>

#include "encoding.h"

namespace orv::service {
namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t lead = byte(i);
  std::size_t length;
  std::uint32_t min;
  // C0 and C1 could only begin overlong forms and F5 upwards would pass U+10FFFF, so they yield 0,
  // like a stray continuation byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  // Keeps the lead's payload bits: for E2 82 AC the mask is 0x0F, and code goes 0x2, 0x82, 0x20AC.
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below 0x800, and ED A0 80 to
  // the surrogate 0xD800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            encoding::AppendHex(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t length = Utf8SequenceLength(text, i);
    // Skipping a single byte lets a valid character right after a broken one survive; a cut-off E2
    // 80 at the end gives two replacements.
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view sequence = text.substr(i, length);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string EncodeDownloadBody(std::string_view deviceType, std::string_view deviceID, std::string_view clientID) {
  return "{\"device_type\":" + JsonQuote(deviceType) + ",\"device_id\":" + JsonQuote(deviceID) +
         ",\"client_id\":" + JsonQuote(clientID) + "}";
}

}  // namespace orv::service
