#pragma once
// Loopback HTTP servers for the download tests, the same on every platform: one that records each
// request (raw head, parsed headers, body) and answers through a handler, and a raw one that answers
// every connection with fixed bytes (for proxies and broken replies). Each connection carries one
// exchange and is closed after the reply.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orv::test {

namespace net {
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
inline void Close(Socket socket) { closesocket(socket); }
inline void ShutdownSend(Socket socket) { shutdown(socket, SD_SEND); }
inline void SetReceiveTimeout(Socket socket, int milliseconds) {
  const DWORD limit = static_cast<DWORD>(milliseconds);
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}
// Winsock must be started once per user of it; the count is the library's own.
struct Library {
  Library() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Library() { WSACleanup(); }
};
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a client that gave up must not end the test with SIGPIPE
inline void Close(Socket socket) { ::close(socket); }
inline void ShutdownSend(Socket socket) { ::shutdown(socket, SHUT_WR); }
inline void SetReceiveTimeout(Socket socket, int milliseconds) {
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}
struct Library {};
#endif

inline void SendAll(Socket socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(socket, bytes.data(), static_cast<int>(bytes.size()), kSendFlags);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

inline bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace net

struct ReceivedRequest {
  std::string method, target;
  std::string head;  // the request line and the header lines as received, up to the blank line
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values without surrounding blanks
  std::string body;

  // The value of the first header called `name` (any case).
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (net::EqualIgnoringCase(key, name)) return value;
    return std::nullopt;
  }
};

// Reads one request: the head, then a body of Content-Length bytes. Bounded by the socket's receive
// time limit.
inline ReceivedRequest ReadRequest(net::Socket socket) {
  std::string data;
  char buffer[4096];
  std::size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const auto got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ReceivedRequest broken;
      broken.head = data;
      return broken;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  ReceivedRequest request;
  request.head = data.substr(0, headEnd + 2);
  std::size_t lineEnd = request.head.find("\r\n");
  const std::string requestLine = request.head.substr(0, lineEnd);
  request.method = requestLine.substr(0, requestLine.find(' '));
  const auto targetStart = requestLine.find(' ') + 1;
  request.target = requestLine.substr(targetStart, requestLine.rfind(' ') - targetStart);
  for (std::size_t start = lineEnd + 2; start < request.head.size(); start = lineEnd + 2) {
    lineEnd = request.head.find("\r\n", start);
    const std::string line = request.head.substr(start, lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  request.body = data.substr(headEnd + 4);
  const std::size_t length = std::stoul(request.Header("Content-Length").value_or("0"));
  while (request.body.size() < length) {
    const auto got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }
  return request;
}

// Accepts connections on 127.0.0.1 on a thread of its own and hands each to `serve`, one at a time.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(net::Socket)> serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~LoopbackListener() {
    stopping_ = true;
    thread_.join();
    net::Close(listener_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

 private:
  void Loop() {
    while (!stopping_) {
      // A short wait for a connection, so that the destructor's stop is seen soon.
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener_, &readable);
      timeval wait{0, 20000};
      if (::select(static_cast<int>(listener_) + 1, &readable, nullptr, nullptr, &wait) != 1) continue;
      net::Socket connection = ::accept(listener_, nullptr, nullptr);
      if (connection == net::kNoSocket) continue;
      net::SetReceiveTimeout(connection, 10000);
      serve_(connection);
      // Half-close, then wait (bounded) for the client to close first: closing with unread bytes
      // would reset the connection before the client has read the reply.
      net::ShutdownSend(connection);
      net::SetReceiveTimeout(connection, 2000);
      char buffer[4096];
      while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
      net::Close(connection);
    }
  }

  net::Library library_;
  std::function<void(net::Socket)> serve_;
  net::Socket listener_ = net::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetContent(std::string content, std::string type) {
    body = std::move(content);
    headers.emplace_back("Content-Type", std::move(type));
  }
};

// Records every request and answers it through `handler`, with Content-Length and Connection: close.
class LoopbackServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Reply&)>;

  explicit LoopbackServer(Handler handler)
      : handler_(std::move(handler)), listener_([this](net::Socket connection) { Serve(connection); }) {}

  int port() const { return listener_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static std::string_view Reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 201:
        return "Created";
      case 302:
        return "Found";
      case 401:
        return "Unauthorized";
      case 500:
        return "Internal Server Error";
      default:
        return "Status";
    }
  }

  void Serve(net::Socket connection) {
    ReceivedRequest request = ReadRequest(connection);
    {
      std::lock_guard lock(mutex_);
      received_.push_back(request);
    }
    Reply reply;
    handler_(request, reply);
    std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(Reason(reply.status)) + "\r\n";
    for (const auto& [name, value] : reply.headers) bytes += name + ": " + value + "\r\n";
    bytes += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    net::SendAll(connection, bytes);
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> received_;
  LoopbackListener listener_;  // last: its thread stops before the members above go
};

// Answers each connection with `reply` verbatim, after reading the request; records the heads.
class RawServer {
 public:
  explicit RawServer(std::string reply)
      : reply_(std::move(reply)), listener_([this](net::Socket connection) { Serve(connection); }) {}

  int port() const { return listener_.port(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void Serve(net::Socket connection) {
    ReceivedRequest request = ReadRequest(connection);
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(request.head + "\r\n");
    }
    net::SendAll(connection, reply_);
  }

  std::string reply_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  LoopbackListener listener_;
};

}  // namespace orv::test
