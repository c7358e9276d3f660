#pragma once

#include <string>
#include <string_view>

namespace orv::service {

// A JSON string literal, quotes included, written the way the cloud service's own encoder writes
// them: "<", ">" and "&" as \u003c, \u003e, \u0026 (safe inside HTML), U+2028 and U+2029 escaped,
// control characters as \n, \r, \t, \b, \f or \u00XX, invalid UTF-8 replaced by U+FFFD.
std::string JsonQuote(std::string_view text);

// The configuration download's body: {"device_type":…,"device_id":…,"client_id":…}, compact.
std::string EncodeDownloadBody(std::string_view deviceType, std::string_view deviceID, std::string_view clientID);

}  // namespace orv::service
