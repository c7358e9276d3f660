#include "task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "test_support.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

using test::Eventually;
using test::Gate;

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

TEST(TaskPool, NoThreadIsLeftWhenTheDestructorReturnsAlsoForTasksHandedOverMeanwhile) {
  const int threadsBefore = test::CountThreads();
  std::atomic<int> ran{0};
  std::thread opener;
  {
    std::function<void(int)> chain;  // outlives the pool: its tasks call it
    // Workers end as soon as they are idle, as the overlay controller's do.
    TaskPool pool(TaskPool::Options{.keptIdle = 0, .idleLife = 0ms, .startThread = {}});
    auto gate = std::make_shared<Gate>();
    // Each task hands the pool the next one once the gate opens, 50 ms after the scope's end, when
    // the destructor is (as good as always) waiting: tasks started then must still run, and their
    // threads be joined too.
    chain = [&](int left) {
      ++ran;
      if (left > 0) {
        ASSERT_TRUE(pool.Run([&chain, left] { chain(left - 1); }));
      }
    };
    ASSERT_TRUE(pool.Run([&, gate] {
      gate->Wait();
      chain(20);
    }));
    opener = std::thread([gate] {
      std::this_thread::sleep_for(50ms);
      gate->Open();
    });
  }
  opener.join();
  EXPECT_EQ(ran, 21);
  EXPECT_EQ(test::CountThreads(), threadsBefore);
}

TEST(TaskPool, ThreadsThatEndedAreJoinedWhenTheNextOneIsMade) {
  const int threadsBefore = test::CountThreads();
  const int handlesBefore = test::CountOpenHandles();
  TaskPool pool(TaskPool::Options{.keptIdle = 0, .idleLife = 0ms, .startThread = {}});
  for (int i = 0; i < 100; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.Run([&] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(Eventually([&] { return pool.counts().workers == 0; })) << i;
  }
  EXPECT_EQ(pool.counts().started, 100u);
  // At most the last thread is still to be joined. On Windows a thread that is never joined keeps its
  // handle: a hundred of them would show here.
  EXPECT_LE(test::CountThreads(), threadsBefore + 1);
  EXPECT_LE(test::CountOpenHandles(), handlesBefore + 10);
}

}  // namespace
}  // namespace orv
