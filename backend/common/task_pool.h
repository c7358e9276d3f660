#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orv {

// Starts a thread running `body`, or throws std::system_error as std::thread does when none can be
// had. Tests replace it to act out that failure.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

struct TaskPoolOptions {
  std::size_t keptIdle = 4;
  std::chrono::milliseconds idleLife{10'000};
  ThreadStarter startThread;  // std::thread when empty
};

// Runs each task at once on a thread of the pool: an idle worker when there is one, a new thread
// otherwise. A task never waits for another, so tasks that block for long (an agent's whole life, a
// download) cannot hold up short ones, and the short ones no longer pay for a thread each. Workers
// left idle beyond `keptIdle` end after `idleLife`.
//
// The pool owns its threads: it joins those that have ended on a later Run, and all of them in its
// destructor, so that none is left when the pool is gone.
class TaskPool {
 public:
  using Options = TaskPoolOptions;

  explicit TaskPool(Options options = {});
  // Waits for the tasks still running, and for those they hand to the pool meanwhile, then joins
  // every worker.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Hands `task` to a worker. The error (the system's text) means that no worker was idle and no
  // thread could be made: the task has not run and never will. Tasks may call it too, also while
  // the destructor waits for them.
  std::expected<void, std::string> Run(std::function<void()> task);

  struct Counts {
    std::size_t workers = 0;  // threads alive
    std::size_t idle = 0;     // of them, waiting for a task
    std::size_t started = 0;  // threads made since the pool began
  };
  Counts counts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orv
