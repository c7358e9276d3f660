// Line splitting of the agent's output and the standard-error drain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "output_watch.h"
#include "process.h"
#include "test_support.h"

namespace orv::service {
namespace {

using ::testing::ElementsAreArray;

// Hands out `data` in pieces of `piece` bytes, then the end (or `error`).
ByteSource FromText(std::string data, std::size_t piece, std::string error = "") {
  // The position sits behind a shared pointer, so every copy of the returned callable goes on from
  // the same place, and the lambda can advance it without being mutable.
  auto offset = std::make_shared<std::size_t>(0);
  return [data = std::move(data), piece, error,
          offset](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    // The end is sticky: once the data is used up, each further call gives 0, or the error if one
    // was set. Empty data ends on the first call.
    if (*offset == data.size()) {
      if (!error.empty()) return std::unexpected(error);
      return 0;
    }
    // A piece larger than the caller's buffer is cut to the buffer, so sizes such as 70000 mean
    // "as much as the reader asks for".
    std::size_t n = std::min({piece, buffer.size(), data.size() - *offset});
    std::memcpy(buffer.data(), data.data() + *offset, n);
    *offset += n;
    return n;
  };
}

struct Split {
  std::vector<std::string> lines;
  std::string error;
};

// Next has three outcomes: an error, an empty optional at the end of the input, or a line. Lines
// read before an error are kept, so a test can check both.
Split SplitAll(ByteSource source) {
  LineReader reader(std::move(source));
  Split split;
  // The bound turns a reader that never reports its end into a failed comparison instead of a
  // hanging test.
  for (int guard = 0; guard < 100000; ++guard) {
    auto line = reader.Next();
    if (!line) {
      split.error = line.error();
      break;
    }
    if (!*line) break;
    split.lines.push_back(**line);
  }
  return split;
}

// One CR directly before the line end, or before the end of the input, belongs to the line end:
// "a\r\r\n" gives "a\r". A CR elsewhere stays in the line.
TEST(LineReaderTest, SplitsAtLineFeedsWhateverThePieces) {
  struct Case {
    std::string data;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"last without end", {"last without end"}},
      {"last with CR\r", {"last with CR"}},
      {"a\r\r\n", {"a\r"}},
      {"in\rside\n", {"in\rside"}},
      {"\n\n\nx", {"", "", "", "x"}},
  };
  // With pieces of 1 byte, CR and LF arrive in separate reads; with 3, "a\r\r\n" is cut just
  // before its LF; with 65536, each input arrives whole if the buffer allows.
  for (std::size_t piece : {1u, 3u, 65536u}) {
    for (const auto& c : cases) {
      auto split = SplitAll(FromText(c.data, piece));
      EXPECT_EQ(split.error, "") << c.data;
      EXPECT_THAT(split.lines, ElementsAreArray(c.lines)) << "piece " << piece << ": " << c.data;
    }
  }
}

// The line end counts towards the limit: 65535 bytes and LF make 65536 and pass, 65536 and LF make
// 65537 and fail. Without a line end, 65536 bytes still pass.
TEST(LineReaderTest, ALineMayHold65536BytesWithItsLineEnd) {
  const std::string tooLong = "line longer than 65536 bytes";
  struct Case {
    const char* name;
    std::string data;
    // 0 also stands for no line at all, as when the first line is already too long.
    std::size_t lastLength;  // of the last line read
    std::string error;
  } cases[] = {
      {"65535 and LF", std::string(65535, 'a') + "\nnext\n", 4, ""},
      {"65534 and CR LF", std::string(65534, 'a') + "\r\n", 65534, ""},
      {"65536 and LF", "short\n" + std::string(65536, 'a') + "\n", 5, tooLong},
      {"65536 at the end without line end", std::string(65536, 'a'), 65536, ""},
      {"65537 at the end without line end", std::string(65537, 'a'), 0, tooLong},
      {"far longer", std::string(300000, 'a') + "\n", 0, tooLong},
  };
  for (const auto& c : cases) {
    // 7 does not divide 65536 (9362 pieces make 65534), so the limit falls inside a piece; 16384
    // meets it exactly after four.
    for (std::size_t piece : {7u, 16384u, 70000u}) {
      SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece));
      auto split = SplitAll(FromText(c.data, piece));
      EXPECT_EQ(split.error, c.error);
      EXPECT_EQ(split.lines.empty() ? 0 : split.lines.back().size(), c.lastLength);
    }
  }
}

TEST(LineReaderTest, AReadErrorEndsTheLinesAfterThoseBeforeIt) {
  // The error comes after "b", which has no line feed yet: the unfinished line is discarded and
  // only the error is told.
  auto split = SplitAll(FromText("a\nb", 1, "Input/output error"));
  EXPECT_THAT(split.lines, ElementsAreArray(std::vector<std::string>{"a"}));
  EXPECT_EQ(split.error, "Input/output error");
}

TEST(PipeDrainTest, HoldsEverythingUpToItsLimitUntilRead) {
  auto pipe = platform::CreateOutputPipe();
  ASSERT_TRUE(pipe);
  // The limit of 1048576 bytes is twice the data written below, so nothing may be dropped here.
  PipeDrain drain(std::move(pipe->reader), 1 << 20);
  // Far more than the pipe itself holds: without the drain this write would block.
  std::string data(512 * 1024, 'e');
  std::size_t written = 0;
  // A write may take only part of the data, so the loop goes on from what was accepted.
  while (written < data.size()) {
    long n = test::WriteToPipe(pipe->writer.native(), std::string_view(data).substr(written));
    ASSERT_GT(n, 0);
    written += static_cast<std::size_t>(n);
  }
  // The drain can only reach its end, the 0 that stops the loop below, once the writing side is
  // closed.
  pipe->writer.Close();
  std::string read;
  char buffer[10000];
  for (int guard = 0; guard < 1000; ++guard) {
    auto n = drain.Read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    read.append(buffer, *n);
  }
  EXPECT_EQ(read, data);
}

TEST(PipeDrainTest, ADropNoteNeverJoinsALineAlreadyReadInPart) {
  auto pipe = platform::CreateOutputPipe();
  ASSERT_TRUE(pipe);
  const std::intptr_t writer = pipe->writer.native();
  PipeDrain drain(std::move(pipe->reader), 10);
  char buffer[100];
  ASSERT_EQ(test::WriteToPipe(writer, "abc"), 3);
  auto first = drain.Read(buffer);  // the start of a line, taken before the drop
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buffer, *first), "abc");
  // The earlier read emptied the drain, so all 10 bytes are free, yet the 20 bytes are dropped
  // whole rather than cut to fit.
  ASSERT_EQ(test::WriteToPipe(writer, "yyyyyyyyyyyyyyyyyyyy"), 20);  // over the limit of 10: dropped
  pipe->writer.Close();
  std::string rest;
  for (int guard = 0; guard < 100; ++guard) {
    auto n = drain.Read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    rest.append(buffer, *n);
  }
  // The leading line feed ends the "abc" that was already handed out; without it the note would
  // become the tail of that line.
  EXPECT_EQ(rest, "\n[20 bytes of standard error dropped: buffer full]\n");
}

}  // namespace
}  // namespace orv::service
