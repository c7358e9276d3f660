#pragma once
// The queue onto the window's thread, the same for every window host: work handed over from any thread
// runs there in order. One wake-up of the window's loop runs everything queued so far, so a burst of
// answers costs one wake-up, not one each.

#include <deque>
#include <functional>
#include <mutex>

namespace orv::bridge {

class UiQueue {
 public:
  // `wake` asks the window's loop to call RunPending soon (GLib: an idle source; Windows: a posted
  // message). It is called from any thread, at most once until RunPending has run.
  explicit UiQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // Any thread.
  void Post(std::function<void()> work);
  // The window's thread: runs what has been queued so far, in order. True when more came meanwhile;
  // the caller then runs it again after the loop's other events (no new wake-up comes for it).
  bool RunPending();
  // The window's thread, at shut-down: drops what has not run.
  void Clear();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  bool woken_ = false;  // a wake-up is pending
};

}  // namespace orv::bridge
