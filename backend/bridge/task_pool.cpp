#include "task_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace orv::bridge {

// Shared with the workers, which are detached: the last of them may still be leaving when the pool
// is gone.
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
  bool closing = false;

  static void Work(const std::shared_ptr<State>& state, std::function<void()> task);
};

void TaskPool::State::Work(const std::shared_ptr<State>& state, std::function<void()> task) {
  State& self = *state;
  for (;;) {
    try {
      task();
    } catch (...) {
      // A task reports its own failures; one that throws must not end the process.
    }
    task = nullptr;  // what it holds goes now, not while the lock is held

    std::unique_lock lock(self.mutex);
    ++self.idle;
    auto deadline = std::chrono::steady_clock::now() + self.options.idleLife;
    bool kept = false;  // once timed out within the kept number, waits without a deadline
    for (;;) {
      if (!self.handed.empty()) {
        task = std::move(self.handed.front());
        self.handed.pop_front();
        break;
      }
      if (self.closing) {
        --self.idle;
        break;
      }
      if (kept) {
        self.wake.wait(lock);
      } else if (self.wake.wait_until(lock, deadline) == std::cv_status::timeout && self.handed.empty() &&
                 !self.closing) {
        if (self.idle > self.options.keptIdle) {
          --self.idle;
          break;
        }
        kept = true;
      }
    }
    if (!task) {
      if (--self.workers == 0) self.ended.notify_all();
      return;
    }
  }
}

TaskPool::TaskPool(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!state_->options.startThread)
    state_->options.startThread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

TaskPool::~TaskPool() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->wake.notify_all();
  state_->ended.wait(lock, [&] { return state_->workers == 0; });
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
  }
  try {
    self.options.startThread(
        [state = state_, task = std::move(task)]() mutable { State::Work(state, std::move(task)); });
    return {};
  } catch (const std::exception& e) {
    std::lock_guard lock(self.mutex);
    --self.workers;
    --self.started;
    if (self.workers == 0) self.ended.notify_all();
    return std::unexpected(std::string(e.what()));
  }
}

TaskPool::Counts TaskPool::counts() const {
  std::lock_guard lock(state_->mutex);
  return Counts{state_->workers, state_->idle, state_->started};
}

}  // namespace orv::bridge
