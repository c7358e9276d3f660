#pragma once
// Helpers for the certificate tests that run on Linux only: running nebula-cert, and switching the
// process's time zone through TZ.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orv::test {

// Runs a shell command line built by the test itself (fixed words and paths inside a TempDir) and
// returns its standard output, or nothing when it fails.
inline std::optional<std::string> RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return output;
}

// Sets TZ for the life of the object; the reader picks the zone up on its next call.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace orv::test
