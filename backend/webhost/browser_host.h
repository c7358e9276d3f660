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
  const AssetTree* tree = nullptr;  // the embedded page tree when null
  // Receives the "listening on ..." and "bridge token: ..." lines; standard output when empty.
  std::function<void(std::string_view line)> print;
};

// Serves the page tree and the bridge to a browser over HTTP on 127.0.0.1 only:
//   GET <path>          the page tree; the index page carries the bridge script and this run's token
//   POST /bridge/call   {"name": "service.Nebula.Status", "args": []} with the header X-Bridge-Token
//                       -> {"result": ...} or {"error": "..."}, the values the window's bridge gives
// A request is refused with 403 when its Host is not one of this host's loopback names, when it
// carries an Origin other than this host's own, or (for the bridge) without this run's token, so no
// other web page or local user can call the host's methods.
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
  std::string origin() const;  // http://<hostName>:<port>

  // The host's stand-in for a window thread: runs work there in the order handed over.
  Dispatch dispatch();

  // Stops accepting requests; idempotent and safe from any thread.
  void Stop();
  // Return once Stop was called; WaitFor tells whether it was within `timeout`.
  void Wait();
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit BrowserHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The browser host as a WindowHost: starts it, prints the two lines, runs the start-up hook on a thread
// of its own, serves until SIGINT or SIGTERM, then runs the shut-down hook.
WindowHost MakeBrowserHost(BrowserHostOptions options);

}  // namespace orv::webhost
