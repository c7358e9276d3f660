#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "asset_server.h"
#include "bridge.h"
#include "window_host.h"

namespace orv::webhost {

struct BrowserHostOptions {
  std::uint16_t port = 0;  // 0 picks a free one
  // The page origin is http://<hostName>:<port>; browsers resolve *.localhost to loopback.
  std::string hostName = "orvantis.localhost";
  // The embedded page tree when null, served with its gzip copies to browsers that accept gzip.
  const AssetTree* tree = nullptr;
  // Receives the "listening on <address>" and "bridge token: ..." lines; standard output when empty.
  std::function<void(std::string_view line)> print;
  // Open connections at most (lowered to fit the open-file limit), and the time a request may take to
  // arrive whole.
  std::size_t maxConnections = 256;
  std::chrono::milliseconds requestTimeout{10'000};
};

// Serves the page tree and the bridge to a browser over HTTP on 127.0.0.1 only:
//   GET <path>          the page tree; the index page carries the bridge script and this run's token;
//                       other files of the embedded tree are sent as their stored gzip copies to
//                       browsers that accept gzip (with Vary: Accept-Encoding)
//   POST /bridge/call   a call message {"id": 1, "name": "service.Nebula.Status", "args": []} with the
//                       header X-Bridge-Token -> the answer message, as the windows' bridge gives it
// Another local account can reach the port, so the way in is the address printed at start, which
// carries a one-time secret: the first visit trades it for an HttpOnly, SameSite=Strict session
// cookie and goes on without it. Without that cookie every request gets only a short page telling to
// open the printed address (403). A request is also refused with 403 when its Host is not one of this
// host's loopback names, when it carries an Origin other than this host's own, or (for the bridge)
// without this run's token; refusals come before any body is read.
class BrowserHost {
 public:
  static std::expected<std::unique_ptr<BrowserHost>, std::string> Start(const bridge::Registry& registry,
                                                                        BrowserHostOptions options = {});
  // Stops serving, then waits for calls and connections still running.
  ~BrowserHost();
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  std::string origin() const;   // http://<hostName>:<port>
  std::string address() const;  // the printed address: the origin's "/" with the one-time secret

  // Stops accepting requests; idempotent and safe from any thread.
  void Stop();
  // Return once Stop was called; WaitFor tells whether it was within `timeout`.
  void Wait();
  bool WaitFor(std::chrono::milliseconds timeout);
  // Bridge calls running now.
  std::size_t runningCalls() const;

 private:
  struct Impl;
  explicit BrowserHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The browser host as a WindowHost: starts it, prints the two lines, runs the start-up hook on a thread
// of its own, serves until SIGINT or SIGTERM, then runs the shut-down hook.
WindowHost MakeBrowserHost(BrowserHostOptions options);

}  // namespace orv::webhost
