/*
 * Takes one dispatcher through a spell in which no thread can be started and checks the answer to
 * each call. Call 1 leaves an idle worker, call 2 occupies it, call 3 needs a new thread and is
 * refused, and call 4 runs once threads can start again. Each step first waits for the state the
 * next one depends on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge.h"
#include "serial_queue.h"
#include "test_support.h"

namespace orv::bridge {
namespace {

using namespace std::chrono_literals;

using test::Eventually;
using test::Gate;

// A thread starter that fails while `failing` is set, as std::thread does when the system has none
// to give.
TaskPool::Options FailingWhen(const std::atomic<bool>& failing) {
  TaskPool::Options options;
  // The flag is captured by reference and read at each start, so the test can switch failure on
  // and off while the dispatcher lives.
  options.startThread = [&failing](std::function<void()> body) {
    if (failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  return options;
}

TEST(Dispatcher, WhenNoThreadCanBeMadeTheCallIsRejectedAndThePoolGoesOn) {
  Registry registry;
  Gate gate;
  std::atomic<int> holds{0};
  registry.Bind("test.Hold", [&] {
    ++holds;
    gate.Wait();
  });
  registry.Bind("service.Nebula.Status", [] { return 0; });

  std::atomic<bool> failing{false};
  SerialQueue ui;
  std::mutex mutex;
  std::vector<std::string> answers;
  auto deliver = [&](std::string a) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(a));
  };
  auto answered = [&](std::size_t n) {
    return Eventually([&] {
      std::lock_guard lock(mutex);
      return answers.size() >= n;
    });
  };
  Dispatcher dispatcher(registry, ui.Dispatch(), FailingWhen(failing));

  dispatcher.Handle(R"({"id":1,"name":"service.Nebula.Status","args":[]})", deliver);
  ASSERT_TRUE(answered(1));
  // The answer alone does not show that the worker is idle again; without this wait, call 2 might
  // need a new thread and be refused.
  ASSERT_TRUE(Eventually([&] { return dispatcher.threads().idle == 1; }));

  failing = true;
  // The idle worker needs no new thread.
  dispatcher.Handle(R"({"id":2,"name":"test.Hold","args":[]})", deliver);
  ASSERT_TRUE(Eventually([&] { return holds == 1; }));
  // Now one is needed and none can be made: rejected at once, and nothing is left counted as running.
  dispatcher.Handle(R"({"id":3,"name":"service.Nebula.Status","args":[]})", deliver);
  ASSERT_TRUE(answered(2));
  {
    std::lock_guard lock(mutex);
    // The message text depends on the platform, so it is taken from the error code the starter
    // throws.
    const auto system = std::make_error_code(std::errc::resource_unavailable_try_again).message();
    EXPECT_EQ(answers[1], R"({"id":3,"error":"cannot run the call: )" + system + R"("})");
  }
  EXPECT_EQ(dispatcher.running(), 1u);
  EXPECT_EQ(dispatcher.threads().workers, 1u);

  failing = false;
  dispatcher.Handle(R"({"id":4,"name":"service.Nebula.Status","args":[]})", deliver);
  ASSERT_TRUE(answered(3));
  // Opened only after call 4 has answered, which fixes the order: call 4 at index 2, the held call
  // 2 at index 3.
  gate.Open();
  ASSERT_TRUE(answered(4));
  std::lock_guard lock(mutex);
  EXPECT_EQ(answers[2], R"({"id":4,"result":0})");
  EXPECT_EQ(answers[3], R"({"id":2,"result":null})");
}

}  // namespace
}  // namespace orv::bridge
