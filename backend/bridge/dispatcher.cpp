/*
 * Looks up each call and runs it in one of two ways. Rejections and in-place methods are answered
 * on the calling thread before Call returns; other methods are decoded there, run on the pool and
 * answered through toUiThread. The running count and the closed flag live in a block shared with
 * the tasks, so the destructor can drop late answers and wait until no task is left.
 */
#include "dispatcher.h"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace orv::bridge {
namespace {

// Turns an exception into a rejection, so a throwing method still gets an answer and its task
// still counts itself off.
template <class Run>
Outcome RunGuarded(const Run& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the method failed"));
  }
}

}  // namespace

// Outlives the dispatcher while call threads still hold it, so a thread finishing late never touches
// freed memory.
struct Dispatcher::Shared {
  UiDispatch toUiThread;
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
  bool closed = false;

  // A task's answer: handed to the UI thread unless the dispatcher has gone.
  void Finish(Done& done, Outcome outcome) {
    // Held over the hand-over, so that closed cannot change between the test and toUiThread.
    std::lock_guard lock(mutex);
    if (!closed)
      toUiThread([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
  }
};

Dispatcher::Dispatcher(const Registry& registry, UiDispatch toUiThread, TaskPool::Options pool)
    : registry_(registry), shared_(std::make_shared<Shared>()), pool_(std::move(pool)) {
  shared_->toUiThread = std::move(toUiThread);
}

Dispatcher::~Dispatcher() {
  std::unique_lock lock(shared_->mutex);
  shared_->closed = true;
  shared_->idle.wait(lock, [&] { return shared_->running == 0; });
}

std::size_t Dispatcher::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

void Dispatcher::Call(std::string_view name, const nlohmann::json& args, Done done) {
  auto method = FindMethod(registry_, name, args);
  if (!method) {
    done(std::unexpected(std::move(method.error())));
    return;
  }
  // Decodes and runs in one step. It is not counted as running, since it has ended when Call
  // returns.
  if ((*method)->runsOn == RunsOn::kInPlace) {
    done(RunGuarded([&] { return (*method)->run(args); }));
    return;
  }
  auto invocation = (*method)->decode(args);
  if (!invocation) {
    done(std::unexpected(std::move(invocation.error())));
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    // Before the pool gets the task, which might otherwise count down first.
    ++shared_->running;
  }
  auto run = [shared = shared_, invoke = std::move(*invocation), done]() mutable {
    shared->Finish(done, RunGuarded(invoke));
    std::lock_guard lock(shared->mutex);
    --shared->running;
    shared->idle.notify_all();
  };
  if (auto started = pool_.Run(std::move(run)); !started) {
    // No thread could be had: the method never ran, so the page gets a rejection instead.
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->running;
      shared_->idle.notify_all();
    }
    // Still on the calling thread, so done is called directly; the task took only a copy of it.
    done(std::unexpected("cannot run the call: " + started.error()));
  }
}

void Dispatcher::Handle(std::string_view message, Deliver deliver) {
  auto call = ParseCallMessage(message);
  if (!call) {
    if (call.error().id) deliver(AnswerMessage(*call.error().id, std::unexpected(std::move(call.error().error))));
    return;
  }
  Call(call->name, call->args, [deliver = std::move(deliver), id = std::move(call->id)](Outcome outcome) {
    deliver(AnswerMessage(id, outcome));
  });
}

}  // namespace orv::bridge
