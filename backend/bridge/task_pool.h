#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace orv::bridge {

// Starts a thread running `body`, or throws std::system_error as std::thread does when none can be
// had. Tests replace it to act out that failure.
using ThreadStarter = std::function<void(std::function<void()> body)>;

struct TaskPoolOptions {
  std::size_t keptIdle = 4;
  std::chrono::milliseconds idleLife{10'000};
  ThreadStarter startThread;  // a detached std::thread when empty
};

// Runs each task at once on a thread of the pool: an idle worker when there is one, a new thread
// otherwise. A task never waits for another, so calls that block for long (an agent's whole life, a
// download) cannot hold up short ones, and the short ones no longer pay for a thread each. Workers
// left idle beyond `keptIdle` end after `idleLife`.
class TaskPool {
 public:
  using Options = TaskPoolOptions;

  explicit TaskPool(Options options = {});
  // Waits for the tasks still running, then for every worker to end.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Hands `task` to a worker. The error (the system's text) means that no worker was idle and no
  // thread could be made: the task has not run and never will.
  std::expected<void, std::string> Run(std::function<void()> task);

  struct Counts {
    std::size_t workers = 0;  // threads alive
    std::size_t idle = 0;     // of them, waiting for a task
    std::size_t started = 0;  // threads made since the pool began
  };
  Counts counts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orv::bridge
