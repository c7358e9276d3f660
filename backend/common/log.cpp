#include "log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace orv::log {

namespace {

// One write and a flush: lines from several threads never interleave and none waits in a buffer.
void WriteWhole(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void Line(std::string_view text) { WriteWhole(stdout, text); }

std::string LocalTimestamp() {
  static std::mutex clockMutex;  // std::localtime shares one buffer
  std::tm local{};
  {
    std::lock_guard lock(clockMutex);
    const std::time_t now = std::time(nullptr);
    if (const std::tm* converted = std::localtime(&now)) local = *converted;
  }
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return text;
}

void StartupProblem(std::string_view text) {
  std::fflush(stdout);
  WriteWhole(stderr, LocalTimestamp() + std::string(text));
}

}  // namespace orv::log
