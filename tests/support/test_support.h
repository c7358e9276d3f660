#pragma once
// Helpers shared by the controller and platform tests: temporary folders, a line collector, the
// environment, counts of this process's children, handles and threads, and (POSIX) a way to run code
// where no packet can leave. The platform parts live in test_support_posix.h / test_support_win.h.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orv::test {

using namespace std::chrono_literals;

inline void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A path from UTF-8 text on every platform (a narrow string means the ANSI code page on Windows).
inline std::filesystem::path Utf8Path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline int CountEntries(const std::filesystem::path& folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

struct ChildCounts {
  int running = 0;  // children in any state but zombie
  int zombies = 0;  // POSIX: ended but not yet collected; Windows has no such state
};

}  // namespace orv::test

#ifdef _WIN32
#include "test_support_win.h"
#else
#include "test_support_posix.h"
#endif

namespace orv::test {

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("orv-test-" + std::to_string(ProcessId()) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / Utf8Path(name); }

 private:
  std::filesystem::path path_;
};

// Collects lines from several threads; waits are bounded.
class LineLog {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) { Add(line); };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The last `count` lines, one per line: for failure messages, which must show the end of a long log.
  std::string Last(std::size_t count) const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (std::size_t i = lines_.size() > count ? lines_.size() - count : 0; i < lines_.size(); ++i)
      text += lines_[i] + "\n";
    return text;
  }
  // True once `count` lines equal to `line` have arrived.
  bool WaitFor(std::string_view line, int count = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::count(lines_.begin(), lines_.end(), line) >= count; });
  }
  bool WaitForPrefix(std::string_view prefix, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    });
  }
  int Count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Polls `condition` every few milliseconds for at most `limit`.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A gate that tasks wait at until the test opens it (bounded, so a broken test cannot hang).
class Gate {
 public:
  void Wait() { opened_.wait_for(30s); }
  void Open() { open_.set_value(); }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

}  // namespace orv::test
