/*
 * Turns a child's output into lines and keeps a second pipe from filling up meanwhile. LineReader
 * pulls chunks from its source and cuts them at line ends on the caller's thread. PipeDrain's own
 * thread moves pipe bytes into a bounded buffer, which Read empties; the mutex guards that buffer
 * and the condition variable wakes a waiting Read.
 */
#include "output_watch.h"

#include <algorithm>
#include <cstring>

namespace orv::service {

std::string LineReader::TakeLine(std::size_t end, std::size_t next) {
  std::string line = buffer_.substr(start_, end - start_);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  start_ = next;
  scanned_ = 0;
  return line;
}

std::expected<std::optional<std::string>, std::string> LineReader::Next() {
  constexpr std::size_t kChunk = 16384;
  for (;;) {
    std::size_t pending = buffer_.size() - start_;
    // Resumes after the bytes already searched, so a long line arriving in many chunks is not
    // rescanned. scanned_ counts from start_, so it stays valid when the buffer is shifted below.
    auto newline = buffer_.find('\n', start_ + scanned_);
    if (newline != std::string::npos) {
      if (newline - start_ + 1 > kMaxLine) return std::unexpected("line longer than 65536 bytes");
      return TakeLine(newline, newline + 1);
    }
    scanned_ = pending;
    if (pending > kMaxLine) return std::unexpected("line longer than 65536 bytes");
    if (ended_) {
      if (pending == 0) return std::nullopt;
      return TakeLine(buffer_.size(), buffer_.size());
    }
    // Keep the buffer small: drop what has been handed out before reading more.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    std::size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    auto got = source_(std::span<char>(buffer_.data() + old, kChunk));
    // Cuts the buffer back to the bytes really read; leftover filler would otherwise be taken for
    // stream data.
    buffer_.resize(old + (got ? *got : 0));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) ended_ = true;
  }
}

// thread_ is declared last, so every member Drain uses is constructed before it starts.
PipeDrain::PipeDrain(platform::PipeReader pipe, std::size_t limit)
    : pipe_(std::move(pipe)), limit_(limit), thread_([this] { Drain(); }) {}

PipeDrain::~PipeDrain() { WaitForEnd(); }

void PipeDrain::WaitForEnd() {
  if (thread_.joinable()) thread_.join();
}

void PipeDrain::FlushDropNote() {
  if (dropped_ == 0) return;
  // A line cut short by the drop ends before the note (its start may have been read already).
  if (!atLineStart_) held_ += '\n';
  held_ += '[';
  held_ += std::to_string(dropped_);
  held_ += " bytes of standard error dropped: buffer full]\n";
  atLineStart_ = true;
  dropped_ = 0;
}

void PipeDrain::Drain() {
  char chunk[16384];
  for (;;) {
    // Reads without the mutex, so Read can take held bytes while the pipe is silent.
    auto got = pipe_.Read(chunk);
    std::lock_guard lock(mutex_);
    if (!got || *got == 0) {
      if (!got) error_ = got.error();
      FlushDropNote();
      ended_ = true;
      changed_.notify_all();
      return;
    }
    // A chunk is dropped whole: with limit 100 and 90 unread, 20 more bytes are all counted in
    // dropped_. The note enters the stream before the next chunk that fits, or at the end.
    if (held_.size() - readPos_ + *got > limit_) {
      dropped_ += *got;
      continue;
    }
    FlushDropNote();
    held_.append(chunk, *got);
    atLineStart_ = chunk[*got - 1] == '\n';
    changed_.notify_all();
  }
}

std::expected<std::size_t, std::string> PipeDrain::Read(std::span<char> buffer) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return readPos_ < held_.size() || ended_; });
  // A read error surfaces only once all held bytes are handed out.
  if (readPos_ == held_.size()) {
    if (!error_.empty()) return std::unexpected(error_);
    return 0;
  }
  std::size_t n = std::min(buffer.size(), held_.size() - readPos_);
  std::memcpy(buffer.data(), held_.data() + readPos_, n);
  readPos_ += n;
  if (readPos_ == held_.size()) {
    held_.clear();
    readPos_ = 0;
  } else if (readPos_ > held_.size() / 2) {
    held_.erase(0, readPos_);
    readPos_ = 0;
  }
  return n;
}

}  // namespace orv::service
