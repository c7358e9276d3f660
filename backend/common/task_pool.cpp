#include "task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace orv {

struct TaskPool::State {
  Options options;
  mutable std::mutex mutex;
  std::condition_variable wake;   // idle workers wait here for a task
  std::condition_variable ended;  // the destructor waits here for the last worker
  // Tasks handed to idle workers and not yet taken. Each was counted off `idle` when it was handed
  // over, so `idle` is the number of workers still free to take a new one.
  std::deque<std::function<void()>> handed;
  std::size_t workers = 0;
  std::size_t idle = 0;
  std::size_t started = 0;
  std::size_t launching = 0;  // threads being made whose std::thread is not in `threads` yet
  std::list<std::thread> threads;
  std::vector<std::thread::id> exited;  // workers at their very end, not joined yet
  bool closing = false;

  void Work(std::function<void()> task);

  // The threads of `exited` that are in `threads`, taken out of both, to be joined without the lock.
  std::list<std::thread> TakeExited() {
    std::list<std::thread> finished;
    for (auto it = threads.begin(); it != threads.end();) {
      auto next = std::next(it);
      if (auto found = std::find(exited.begin(), exited.end(), it->get_id()); found != exited.end()) {
        exited.erase(found);
        finished.splice(finished.end(), threads, it);
      }
      it = next;
    }
    return finished;
  }
};

void TaskPool::State::Work(std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (...) {
      // A task reports its own failures; one that throws must not end the process.
    }
    task = nullptr;  // what it holds goes now, not while the lock is held

    std::unique_lock lock(mutex);
    ++idle;
    auto deadline = std::chrono::steady_clock::now() + options.idleLife;
    bool kept = false;  // once timed out within the kept number, waits without a deadline
    for (;;) {
      if (!handed.empty()) {
        task = std::move(handed.front());
        handed.pop_front();
        break;
      }
      if (closing) {
        --idle;
        break;
      }
      if (kept) {
        wake.wait(lock);
      } else if (wake.wait_until(lock, deadline) == std::cv_status::timeout && handed.empty() && !closing) {
        if (idle > options.keptIdle) {
          --idle;
          break;
        }
        kept = true;
      }
    }
    if (!task) {
      --workers;
      exited.push_back(std::this_thread::get_id());
      ended.notify_all();
      return;
    }
  }
}

TaskPool::TaskPool(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  if (!state_->options.startThread)
    state_->options.startThread = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

TaskPool::~TaskPool() {
  State& self = *state_;
  std::list<std::thread> threads;
  {
    std::unique_lock lock(self.mutex);
    self.closing = true;
    self.wake.notify_all();
    // Tasks may still hand the pool new ones; those count among the workers until they end too.
    self.ended.wait(lock, [&] { return self.workers == 0 && self.launching == 0; });
    threads.swap(self.threads);
  }
  for (auto& thread : threads) thread.join();  // each is past its last step
}

std::expected<void, std::string> TaskPool::Run(std::function<void()> task) {
  State& self = *state_;
  {
    std::lock_guard lock(self.mutex);
    if (self.idle > 0) {
      --self.idle;
      self.handed.push_back(std::move(task));
      self.wake.notify_one();
      return {};
    }
    ++self.workers;
    ++self.started;
    ++self.launching;
  }
  std::thread thread;
  try {
    thread = self.options.startThread([&self, task = std::move(task)]() mutable { self.Work(std::move(task)); });
  } catch (const std::exception& e) {
    std::lock_guard lock(self.mutex);
    --self.workers;
    --self.started;
    --self.launching;
    self.ended.notify_all();
    return std::unexpected(std::string(e.what()));
  }
  std::list<std::thread> finished;
  {
    std::lock_guard lock(self.mutex);
    self.threads.push_back(std::move(thread));
    --self.launching;
    finished = self.TakeExited();
    self.ended.notify_all();
  }
  for (auto& done : finished) done.join();  // already at their very end
  return {};
}

TaskPool::Counts TaskPool::counts() const {
  std::lock_guard lock(state_->mutex);
  return Counts{state_->workers, state_->idle, state_->started};
}

}  // namespace orv
