#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http_message.h"

namespace orv::webhost::http {

struct ServerOptions {
  std::uint16_t port = 0;  // on 127.0.0.1; 0 picks a free one
  // Open connections at most; lowered further to fit the process's open-file limit. When full, a new
  // connection pushes out the oldest one that has not yet sent a whole request.
  std::size_t maxConnections = 256;
  std::chrono::milliseconds requestTimeout{10'000};  // a request's head and body, from its first byte
  std::chrono::milliseconds idleTimeout{60'000};     // a kept-alive connection with no request under way
  std::chrono::milliseconds sendTimeout{30'000};     // for the client to take an answer
  Limits limits;
};

// Answers one request, from any thread, now or later. Only the first call counts; an answer for a
// connection that has gone meanwhile is dropped.
using Reply = std::function<void(Response response)>;

struct Handler {
  // The head has arrived and no body byte has been read. An answer here ends the request (and the
  // connection, when a body was announced); nothing lets the body be read.
  std::function<std::optional<Response>(const Request& head)> onHead;
  // The whole request. Runs on the server's thread: work that may take long goes elsewhere and
  // answers through `reply`.
  std::function<void(Request request, Reply reply)> onRequest;
};

// A small HTTP/1.1 server on loopback: one thread reads and parses the requests of all connections,
// with keep-alive, bounded connections and a deadline for each request to arrive whole. Answers are
// never compressed.
class Server {
 public:
  static std::expected<std::unique_ptr<Server>, std::string> Start(ServerOptions options, Handler handler);
  // Stops (answering requests still waiting with 503) and waits for the server's thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  std::size_t maxConnections() const;  // the cap in force

  // Stops accepting and reading; requests still waiting for their answer get `last` instead. Returns
  // at once; the server's thread ends once those answers are sent (or after 2 s) and every connection
  // is closed. Idempotent; the first `last` counts.
  void Stop(Response last);
  // Waits for the server's thread to end (after Stop).
  void Join();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::webhost::http
