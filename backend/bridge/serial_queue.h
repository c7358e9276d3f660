#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace orv::bridge {

// Runs handed-over work in order on one thread of its own: the window's thread for hosts that have no
// window (the browser host), and for tests and benchmarks of the dispatcher.
class SerialQueue {
 public:
  SerialQueue() : thread_([this] { Loop(); }) {}
  // Runs everything handed over so far, then ends the thread.
  ~SerialQueue() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }
  // This queue as a dispatcher's way onto the window's thread.
  std::function<void(std::function<void()>)> Dispatch() {
    return [this](std::function<void()> work) { Post(std::move(work)); };
  }
  std::thread::id ThreadId() const { return thread_.get_id(); }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything handed over has run
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace orv::bridge
