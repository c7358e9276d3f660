#include "task_pool.h"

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

namespace orv::bridge {
namespace {

using namespace std::chrono_literals;

// Polls `condition` every millisecond for at most `limit`.
template <class F>
bool Eventually(F condition, std::chrono::milliseconds limit = 10s) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(1ms);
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

TEST(TaskPool, AnIdleWorkerIsReusedInsteadOfMakingAThread) {
  TaskPool pool;
  for (int i = 0; i < 200; ++i) {
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(pool.Run([&] { ran.set_value(std::this_thread::get_id()); }));
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    // The worker is back among the idle ones before the next task comes.
    ASSERT_TRUE(Eventually([&] { return pool.counts().idle == 1; })) << i;
  }
  EXPECT_EQ(pool.counts().started, 1u);
  EXPECT_EQ(pool.counts().workers, 1u);
}

TEST(TaskPool, BlockedTasksNeverStarveANewOneAndSpareWorkersEndAfterAWhile) {
  constexpr int kBlocked = 64;
  TaskPool pool(TaskPool::Options{.keptIdle = 3, .idleLife = 50ms, .startThread = {}});
  Gate gate;
  std::atomic<int> waiting{0}, finished{0};
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      ++waiting;
      gate.Wait();
      ++finished;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return waiting == kBlocked; }));

  // Every worker is taken: a short task gets a thread of its own and runs now, not after them.
  std::promise<void> shortRan;
  ASSERT_TRUE(pool.Run([&] { shortRan.set_value(); }));
  ASSERT_EQ(shortRan.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(pool.counts().started, kBlocked + 1u);

  gate.Open();
  ASSERT_TRUE(Eventually([&] { return finished == kBlocked; }));
  // Idle beyond the kept three, the others end; the three stay, ready for the next calls.
  ASSERT_TRUE(Eventually([&] { return pool.counts().workers == 3; })) << pool.counts().workers;
  std::this_thread::sleep_for(200ms);  // well past the idle life: the kept ones do not leave
  EXPECT_EQ(pool.counts().workers, 3u);
  EXPECT_EQ(pool.counts().idle, 3u);
}

TEST(TaskPool, TheDestructorWaitsForTheTaskStillRunning) {
  std::atomic<bool> done{false};
  std::thread opener;
  {
    TaskPool pool;
    auto gate = std::make_shared<Gate>();
    ASSERT_TRUE(pool.Run([gate, &done] {
      gate->Wait();
      done = true;
    }));
    opener = std::thread([gate] {
      std::this_thread::sleep_for(50ms);
      gate->Open();
    });
  }
  EXPECT_TRUE(done);
  opener.join();
}

// A thread starter that fails while `failing` is set, as std::thread does when the system has none
// to give.
TaskPool::Options FailingWhen(const std::atomic<bool>& failing) {
  TaskPool::Options options;
  options.startThread = [&failing](std::function<void()> body) {
    if (failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  };
  return options;
}

TEST(TaskPool, WhenNoThreadCanBeMadeTheCallIsRejectedAndThePoolGoesOn) {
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
    const auto system = std::make_error_code(std::errc::resource_unavailable_try_again).message();
    EXPECT_EQ(answers[1], R"({"id":3,"error":"cannot run the call: )" + system + R"("})");
  }
  EXPECT_EQ(dispatcher.running(), 1u);
  EXPECT_EQ(dispatcher.threads().workers, 1u);

  failing = false;
  dispatcher.Handle(R"({"id":4,"name":"service.Nebula.Status","args":[]})", deliver);
  ASSERT_TRUE(answered(3));
  gate.Open();
  ASSERT_TRUE(answered(4));
  std::lock_guard lock(mutex);
  EXPECT_EQ(answers[2], R"({"id":4,"result":0})");
  EXPECT_EQ(answers[3], R"({"id":2,"result":null})");
}

}  // namespace
}  // namespace orv::bridge
