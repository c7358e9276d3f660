#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::service::pem {

// One block of the textual encoding of RFC 7468.
struct Block {
  std::string label;
  std::vector<std::uint8_t> bytes;
};

// The first well-formed block in `text`: a begin line at the start of a line, base64 content (white
// space allowed anywhere in it), and an end line with the same label. A begin line that does not open
// such a block is passed over and the search goes on after it. Text around the block is ignored.
std::optional<Block> DecodeFirstBlock(std::string_view text);

}  // namespace orv::service::pem
