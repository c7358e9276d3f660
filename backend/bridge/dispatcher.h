#pragma once
// Runs the page's calls: in place or on a task, as each method declares, with every answer handed
// over exactly once.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "messages.h"
#include "registry.h"
#include "task_pool.h"

namespace orv::bridge {

// Runs each call as its method declares. In place: at once, on the thread that hands the call over
// (the window's thread), answered before Handle or Call returns. On a task: on a pool that makes a
// thread only when none is idle (a call may block for the agent's whole life, so a fixed number of
// threads would not do), its answer handed over on the window's thread through `toUiThread`. Every call
// is answered exactly once; rejections (no such method, bad arguments) at once.
//
// Threads: Handle and Call from the window's thread (the browser host: its request threads);
// running() and threads() from any thread; the destructor on the window's thread, after the last Handle.
class Dispatcher {
 public:
  using UiDispatch = std::function<void(std::function<void()>)>;
  using Deliver = std::function<void(std::string answer)>;
  using Done = std::function<void(Outcome outcome)>;

  Dispatcher(const Registry& registry, UiDispatch toUiThread, TaskPool::Options pool = {});
  // Drops answers of calls still running, then waits for them to end.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // A call message from the page. Malformed messages are answered at once when they carry an id,
  // dropped otherwise.
  void Handle(std::string_view message, Deliver deliver);

  // A call already taken apart (the browser host's HTTP form). `args` must be an array.
  void Call(std::string_view name, const nlohmann::json& args, Done done);

  // Calls running now.
  std::size_t running() const;
  // The pool the calls run on.
  TaskPool::Counts threads() const { return pool_.counts(); }

 private:
  struct Shared;
  const Registry& registry_;
  std::shared_ptr<Shared> shared_;
  // Destroyed after the destructor's wait for running calls: its workers then only have to leave.
  TaskPool pool_;
};

}  // namespace orv::bridge
