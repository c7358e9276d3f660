/*
 * Posted work collects under a mutex, and `woken_` stays set from the first post until a run finds
 * the queue empty.
 */
#include "ui_queue.h"

#include <utility>

namespace orv::bridge {

void UiQueue::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    if (woken_) return;
    woken_ = true;
  }
  wake_();
}

bool UiQueue::RunPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(work_);
  }
  // Runs without the lock, so work may itself call Post.
  for (auto& work : batch) work();
  std::lock_guard lock(mutex_);
  if (!work_.empty()) return true;
  woken_ = false;
  return false;
}

void UiQueue::Clear() {
  std::lock_guard lock(mutex_);
  work_.clear();
}

}  // namespace orv::bridge
