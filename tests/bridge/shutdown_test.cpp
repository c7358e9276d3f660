// The one shut-down rule of every host: calls get until the deadline, then the process ends anyway.
#include "shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace orv::bridge {
namespace {

using namespace std::chrono_literals;

TEST(FinishCallsOrExit, ReturnsAsSoonAsTheLastCallHasEnded) {
  std::atomic<std::size_t> running{2};
  std::thread calls([&] {
    std::this_thread::sleep_for(50ms);
    running = 1;
    std::this_thread::sleep_for(50ms);
    running = 0;
  });
  // A deadline far off: returning at all shows it did not wait for it.
  FinishCallsOrExit([&] { return running.load(); }, std::chrono::steady_clock::now() + 1h);
  EXPECT_EQ(running.load(), 0u);
  calls.join();
}

// Death tests start the test program again; under wine that is slow and adds nothing to this rule.
#ifndef _WIN32
TEST(FinishCallsOrExitDeathTest, EndsTheProcessWithStatusZeroWhenACallOutlastsTheDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FinishCallsOrExit([] { return std::size_t{1}; }, std::chrono::steady_clock::now() + 100ms);
        std::_Exit(3);  // returning would be the fault
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace orv::bridge
