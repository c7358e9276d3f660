#pragma once
// When the PC's networks have really changed. Portable: the platform files only tell that the system
// reported something (network_watch.h); what counts as a change is decided here, the same everywhere.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters.h"

namespace orv::platform {

// What of the PC's networks counts: each adapter with a hardware address, whether it is up, and its
// addresses, in a fixed order. An overlay agent's tunnel device has no hardware address (ours among
// them): it comes and goes with every start of the agent, and is not the path to the NAS.
std::vector<std::string> NetworkFingerprint(const std::vector<Adapter>& adapters);

// Turns the system's notices into one call per change: after a notice it waits until none has come
// for `quiet`, then looks at the networks and calls `changed` when they differ from the last look.
// Bursts of notices (an address and its routes, a link and its addresses) are one change.
//
// Threads: `changed` runs on the settler's own thread; Notice on any thread; the destructor waits for
// the thread, so no call comes after it.
class NetworkChangeSettler {
 public:
  using Lister = std::function<std::expected<std::vector<Adapter>, std::string>()>;

  explicit NetworkChangeSettler(std::function<void()> changed,
                                std::chrono::milliseconds quiet = std::chrono::milliseconds(500),
                                Lister list = ListAdapters);
  ~NetworkChangeSettler();
  NetworkChangeSettler(const NetworkChangeSettler&) = delete;
  NetworkChangeSettler& operator=(const NetworkChangeSettler&) = delete;

  void Notice();

 private:
  void Settle();
  std::vector<std::string> Look() const;

  const std::function<void()> changed_;
  const std::chrono::milliseconds quiet_;
  const Lister list_;
  std::vector<std::string> last_;
  std::mutex mutex_;
  std::condition_variable noticed_;
  unsigned notices_ = 0;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace orv::platform
