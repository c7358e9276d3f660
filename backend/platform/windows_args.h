#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// Windows command-line quoting, the inverse of the splitting that CommandLineToArgvW (and the C
// runtime) perform: an argument that is empty or holds a blank or a tab is enclosed in double quotes;
// a double quote is preceded by a backslash and the backslashes right before it are doubled; inside
// added quotes the backslashes right before the closing quote are doubled; any other argument is
// written unchanged. Portable, so that it is tested everywhere.
std::string QuoteWindowsArg(std::string_view arg);

// The program followed by its arguments, each quoted, separated by single blanks.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace orv::platform
