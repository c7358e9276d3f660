#include "windows_args.h"

namespace orv::platform {

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  if (!enclose && arg.find('"') == std::string_view::npos) return std::string(arg);

  std::string quoted;
  quoted.reserve(arg.size() + 8);
  if (enclose) quoted += '"';
  std::size_t backslashes = 0;  // run of backslashes right before the current character
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      quoted.append(backslashes + 1, '\\');  // double the run, then escape the quote itself
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    quoted += c;
  }
  if (enclose) {
    quoted.append(backslashes, '\\');  // a trailing run would otherwise escape the closing quote
    quoted += '"';
  }
  return quoted;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArg(program);
  for (const auto& arg : args) {
    line += ' ';
    line += QuoteWindowsArg(arg);
  }
  return line;
}

}  // namespace orv::platform
