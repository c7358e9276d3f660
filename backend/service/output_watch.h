#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "process.h"

namespace orv::service {

// Reads into the buffer; 0 is the end of the stream.
using ByteSource = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

// Splits a byte stream into lines: a line ends at "\n" (a "\r" before it is dropped), and a last line
// without a line end still counts. A line may be at most kMaxLine bytes long, line end included.
//
// Threads: one thread at a time (the agent's waiter reads its lines on its own).
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 65536;

  explicit LineReader(ByteSource source) : source_(std::move(source)) {}

  // The next line without its line end, std::nullopt at the end of the stream, or an error (a read
  // error, or a line over the limit).
  std::expected<std::optional<std::string>, std::string> Next();

 private:
  std::string TakeLine(std::size_t end, std::size_t next);

  ByteSource source_;
  std::string buffer_;
  std::size_t start_ = 0;    // first unread byte of buffer_
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
  bool ended_ = false;
};

// Keeps reading a pipe on a thread of its own and holds what it read until Read takes it, so that a
// child writing much to that pipe never blocks while the owner reads another one. Past `limit` bytes
// held, further bytes are dropped and a note saying how many takes their place in the stream.
//
// Threads: the draining thread is its own. Read on one reading thread at a time; WaitForEnd and the
// destructor on the owner's thread; Interrupt on any thread.
class PipeDrain {
 public:
  PipeDrain(platform::PipeReader pipe, std::size_t limit);
  ~PipeDrain();  // WaitForEnd()
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;

  // Blocks until bytes are held or the pipe has ended; 0 at the end.
  std::expected<std::size_t, std::string> Read(std::span<char> buffer);
  // Waits until the pipe has ended (or was interrupted) and the draining thread is gone.
  void WaitForEnd();
  // Ends the draining soon, even while some process still holds the pipe's writing end. Safe from
  // any thread while the object lives.
  void Interrupt() { pipe_.Interrupt(); }

 private:
  void Drain();
  void FlushDropNote();  // with mutex_ held

  platform::PipeReader pipe_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_;
  std::size_t readPos_ = 0;
  std::size_t dropped_ = 0;
  bool atLineStart_ = true;  // the bytes passed on so far end with a line end (or there are none)
  bool ended_ = false;
  std::string error_;
  std::thread thread_;
};

}  // namespace orv::service
