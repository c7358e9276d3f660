/*
 * Reduces the adapter list to sorted text and reports a change only when that text differs from
 * the last look. Notices merely raise a counter under the mutex; one worker thread waits for them
 * to stop, lists the adapters and compares. The constructor takes the first look, so networks
 * already there at the start are not reported.
 */
#include "network_change.h"

#include <algorithm>
#include <cstdio>

namespace orv::platform {

std::vector<std::string> NetworkFingerprint(const std::vector<Adapter>& adapters) {
  std::vector<std::string> fingerprint;
  for (const Adapter& adapter : adapters) {
    if (adapter.loopback || adapter.mac.empty()) continue;
    std::string entry = adapter.name + (adapter.up ? " up" : " down");
    std::vector<std::string> addresses;
    for (const AdapterAddress& address : adapter.addresses) {
      std::string text;
      for (std::uint8_t byte : address.bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
      }
      addresses.push_back(std::move(text));
    }
    // Sorted so that the same addresses listed in another order still compare equal.
    std::ranges::sort(addresses);
    for (const std::string& address : addresses) entry += " " + address;
    fingerprint.push_back(std::move(entry));
  }
  std::ranges::sort(fingerprint);
  return fingerprint;
}

NetworkChangeSettler::NetworkChangeSettler(std::function<void()> changed, std::chrono::milliseconds quiet, Lister list)
    : changed_(std::move(changed)), quiet_(quiet), list_(std::move(list)) {
  // Set before the thread starts; afterwards only Settle touches last_, which is why it needs no
  // lock.
  last_ = Look();
  thread_ = std::thread([this] { Settle(); });
}

NetworkChangeSettler::~NetworkChangeSettler() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  noticed_.notify_all();
  thread_.join();
}

void NetworkChangeSettler::Notice() {
  {
    std::lock_guard lock(mutex_);
    ++notices_;
  }
  noticed_.notify_all();
}

std::vector<std::string> NetworkChangeSettler::Look() const {
  auto adapters = list_();
  // Unreadable now: compared as nothing, so the next readable look counts as a change.
  return adapters ? NetworkFingerprint(*adapters) : std::vector<std::string>{};
}

void NetworkChangeSettler::Settle() {
  std::unique_lock lock(mutex_);
  for (;;) {
    noticed_.wait(lock, [&] { return ending_ || notices_ > 0; });
    if (ending_) return;
    // Quiet for `quiet_`: no notice came meanwhile.
    for (unsigned seen = notices_;; seen = notices_) {
      // Each further notice restarts the full wait: with 500 ms, notices at 0 and 300 ms lead to
      // one look at about 800 ms.
      noticed_.wait_for(lock, quiet_, [&] { return ending_ || notices_ != seen; });
      if (ending_) return;
      if (notices_ == seen) break;
    }
    // Cleared before unlocking, so a notice that arrives during the look or the callback starts
    // another round instead of being lost.
    notices_ = 0;
    lock.unlock();
    auto now = Look();
    const bool differs = now != last_;
    last_ = std::move(now);
    if (differs) changed_();
    lock.lock();
  }
}

}  // namespace orv::platform
