/*
 * Runs the HTTP server on one thread around an epoll set that holds the listener, a wake event and
 * the connections. Received bytes go from OnReadable to Process, which feeds the request reader
 * and calls the handler; answers leave through Respond and Write. Other threads touch the loop
 * through the Mailbox, where they leave an answer or the stop request and wake it. Connections are
 * known by number instead of by pointer, so an answer or event that comes too late finds nothing.
 * Stop begins a short grace period, after which the loop closes what is left.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_server.h"

namespace orv::webhost::http {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keys 0 and 1 are taken by the listener and the wake event; connections count up from 2.
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;
// File descriptors left to the rest of the program (the agent's pipes, downloads) when the cap is
// fitted to the open-file limit.
constexpr std::size_t kReservedFiles = 64;
// The most that one recv takes. Epoll reports a socket again while it still holds data, so the
// rest comes in a later round.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kStopGrace = 2s;
// After an answer that leaves part of a request unread, the host stops sending and reads on for this
// long before closing: closing with unread bytes would reset the connection, and the client could lose
// the answer (a 413, a 403) before reading it.
constexpr auto kLingerTime = 2s;

std::string SystemError(int error) { return std::strerror(error); }

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so the descriptor is
// closed once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Answers from other threads, and the stop request, on their way to the server's thread.
struct Mailbox {
  // Non-blocking, so that neither a thread posting an answer nor the loop draining the event can
  // hang on it.
  FileDescriptor wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  // Guards `replies`, `stop` and `closed`.
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, Response>> replies;
  // Stays set once given, which is how a second Stop knows that it came too late.
  std::optional<Response> stop;
  bool closed = false;

  // The event is a counter, so several wakes before the loop runs merge into one. A write fails
  // for lack of room only when the counter is full, and then the loop is due to wake anyway.
  void Wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
  }
  void Post(std::uint64_t connection, Response response) {
    {
      // The answer is stored before the wake, so the loop finds it once it runs. The lock is
      // released first to keep the loop from waking just to wait for it.
      std::lock_guard lock(mutex);
      if (closed) return;
      replies.emplace_back(connection, std::move(response));
    }
    Wake();
  }
};

std::size_t FitToFileLimit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // With a soft limit of 1024 there is room for 960 connections, so a wish for 256 stands. A limit
  // of 100 is too small to reserve 64 and is halved to 50. The result is at least 1.
  auto room = soft > 2 * kReservedFiles ? soft - kReservedFiles : soft / 2;
  return std::max<std::size_t>(1, std::min(wanted, room));
}

}  // namespace

// Once the thread runs, connection and listener state belong to it alone and need no lock. Other
// threads go through `mailbox`, or read `cap` and `port`, which are set before the thread starts.
struct Server::Impl {
  // A request goes from Reading to Waiting while the handler works, then to Writing. An answer
  // given from the head, or to a failed request, skips Waiting. After Writing the connection reads
  // again, lingers or is closed.
  enum class Phase { Reading, Waiting, Writing, Lingering };

  struct Connection {
    FileDescriptor fd;
    Phase phase = Phase::Reading;
    // What epoll was last told to watch; Watch compares against it to spare a system call.
    std::uint32_t events = 0;
    RequestReader reader;
    // Set at the request's first byte, so that the switch from idle to request deadline happens
    // once.
    bool requestStarted = false;
    // Keeps onHead to one call per request, although Process may pass the same head again for each
    // piece of the body.
    bool headHandled = false;
    std::string in;  // received, not yet taken by the reader
    std::string out;
    std::size_t sent = 0;
    bool closeAfterWrite = false;
    bool http10 = false;
    bool headRequest = false;
    // What the client allows. Respond also needs the caller's consent and a server that is not
    // stopping.
    bool keepAlive = true;
    Clock::time_point phaseSince = Clock::now();  // eviction picks the oldest reading connection
    Clock::time_point deadline = Clock::time_point::max();
  };

  ServerOptions options;
  Handler handler;
  std::size_t cap = 0;
  std::uint16_t port = 0;
  FileDescriptor listener;
  FileDescriptor epoll;
  // Shared because Reply objects hold weak pointers to it and may outlive the server.
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::unordered_map<std::uint64_t, Connection> connections;
  // Keys are not reused, so a late answer cannot reach a newer connection.
  std::uint64_t nextKey = 2;
  bool listenerPaused = false;
  bool stopping = false;
  Clock::time_point stopDeadline;
  std::thread thread;

  // Runs on the caller's thread before the loop exists, so a port already in use comes back as an
  // error from Start.
  std::expected<void, std::string> Listen() {
    if (mailbox->wake.get() < 0) return std::unexpected("cannot make an event: " + SystemError(errno));
    epoll = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll.get() < 0) return std::unexpected("cannot make an epoll set: " + SystemError(errno));

    std::string where = "127.0.0.1";
    if (options.port != 0) where.append(":").append(std::to_string(options.port));
    listener = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return std::unexpected("cannot listen on " + where + ": " + SystemError(errno));
    // SO_REUSEADDR for a quick restart on the same port; never SO_REUSEPORT, which would let a second
    // host share a port that is already taken instead of failing.
    int yes = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A wide backlog: a burst of connections must not overflow into SYN cookies.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0)
      return std::unexpected("cannot listen on " + where + ": " + SystemError(errno));
    socklen_t length = sizeof address;
    // With port 0 the kernel picks one at bind, so the real number has to be asked for.
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return std::unexpected("cannot listen on " + where + ": " + SystemError(errno));
    port = ntohs(address.sin_port);

    if (!Add(listener.get(), kListenerKey, EPOLLIN) || !Add(mailbox->wake.get(), kWakeKey, EPOLLIN))
      return std::unexpected("cannot watch the listening socket: " + SystemError(errno));
    return {};
  }

  bool Add(int fd, std::uint64_t key, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  // With `events` 0 no input is reported, but epoll still tells of errors and hang-ups.
  void Watch(std::uint64_t key, Connection& connection, std::uint32_t events) {
    if (connection.events == events) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, connection.fd.get(), &event);
    connection.events = events;
  }

  // An event mask of 0 keeps the listener in the set but silent. Left active while connections
  // queue up that are not accepted, it would wake the loop without end.
  void PauseListener(bool pause) {
    if (listenerPaused == pause || listener.get() < 0) return;
    epoll_event event{};
    event.events = pause ? 0u : static_cast<std::uint32_t>(EPOLLIN);
    event.data.u64 = kListenerKey;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, listener.get(), &event);
    listenerPaused = pause;
  }

  // Erasing the entry closes the socket and ends every reference to the connection, so a caller
  // must not touch it afterwards. A freed slot also lets a paused listener go on.
  void Close(std::uint64_t key) {
    auto it = connections.find(key);
    if (it == connections.end()) return;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
    connections.erase(it);
    if (listenerPaused && !stopping) PauseListener(false);
  }

  // The oldest connection that has not sent a whole request: the one a new connection may push out.
  // Connections waiting for an answer or taking one are never pushed out.
  bool EvictOldestReader() {
    auto oldest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (it->second.phase != Phase::Reading && it->second.phase != Phase::Lingering) continue;
      // `phaseSince` is set at the request's first byte and not renewed by later ones, so sending
      // slowly does not make a connection look younger.
      if (oldest == connections.end() || it->second.phaseSince < oldest->second.phaseSince) oldest = it;
    }
    if (oldest == connections.end()) return false;
    Close(oldest->first);
    return true;
  }

  // Resets what belongs to one request but keeps `in`, which may already hold the next one. The
  // idle timeout applies until its first byte arrives. The listener resumes because this
  // connection can now be pushed out.
  void StartReading(Connection& connection, Clock::time_point now) {
    connection.phase = Phase::Reading;
    connection.reader = RequestReader(options.limits);
    connection.requestStarted = false;
    connection.headHandled = false;
    connection.http10 = false;
    connection.headRequest = false;
    connection.keepAlive = true;
    connection.phaseSince = now;
    connection.deadline = now + options.idleTimeout;
    if (listenerPaused && !stopping) PauseListener(false);
  }

  // Has to name the same phases as EvictOldestReader: Accept relies on it to know that an eviction
  // will succeed.
  bool HasReader() const {
    return std::any_of(connections.begin(), connections.end(), [](const auto& entry) {
      return entry.second.phase == Phase::Reading || entry.second.phase == Phase::Lingering;
    });
  }

  void Accept() {
    for (;;) {
      // Checked before accepting, so that a connection without a place waits in the kernel's queue
      // instead of being taken and dropped.
      if (connections.size() >= cap && !HasReader()) {
        PauseListener(true);  // every connection is busy with a request; resumes when one is free
        return;
      }
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // The client gave up while queued, or a signal came in: neither says anything about the
        // next connection.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: pushing out a reader frees one, and the accept is tried again. If
        // that is not possible the listener pauses, since the waiting connection would otherwise
        // be reported in every round.
        if ((errno == EMFILE || errno == ENFILE) && EvictOldestReader()) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseListener(true);
        return;  // EAGAIN: the queue is empty
      }
      if (connections.size() >= cap) EvictOldestReader();
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // small answers go out at once
      auto key = nextKey++;
      auto& connection = connections[key];
      connection.fd = FileDescriptor(fd);
      StartReading(connection, Clock::now());
      // Erasing the entry closes the socket, which the map owns since the lines above.
      if (!Add(fd, key, EPOLLIN)) {
        connections.erase(key);
        continue;
      }
      connection.events = EPOLLIN;
      // A client usually sends its request with the handshake: read it now, before a flood of newer
      // connections could push this one out.
      OnReadable(key);
    }
  }

  void OnReadable(std::uint64_t key) {
    auto it = connections.find(key);
    if (it == connections.end()) return;
    auto& connection = it->second;
    if (connection.phase != Phase::Reading && connection.phase != Phase::Lingering) return;
    char buffer[kReadChunk];
    // One recv per call, so that a client sending a lot cannot keep the others waiting.
    auto n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    // Zero means that the client has ended its sending side; a request cut off there cannot be
    // completed, so the connection is closed.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Close(key);
    if (n < 0 || connection.phase == Phase::Lingering) return;  // what comes after the answer is dropped
    connection.in.append(buffer, static_cast<std::size_t>(n));
    Process(key);
  }

  // Takes the received bytes through the reader: answers from the head, hands whole requests over, and
  // goes on with pipelined requests once the answer before them has been sent.
  void Process(std::uint64_t key) {
    for (;;) {
      // Looked up anew in each round, because answering may have closed the connection and left
      // the reference invalid.
      auto it = connections.find(key);
      if (it == connections.end()) return;
      auto& connection = it->second;
      // While an answer is pending, later bytes stay in `in`. This keeps pipelined answers in the
      // order of their requests.
      if (connection.phase != Phase::Reading || stopping) return;

      // A POST that arrives at once takes two rounds: the first Read stops after the head, so
      // onHead is asked, and the second takes the body and completes the request.
      auto used = connection.reader.Read(connection.in);
      connection.in.erase(0, used);
      auto state = connection.reader.state();
      auto now = Clock::now();
      if (connection.reader.started() && !connection.requestStarted) {
        connection.requestStarted = true;
        connection.phaseSince = now;
        // Set once per request, so further bytes do not extend the time it has to arrive.
        connection.deadline = now + options.requestTimeout;
      }
      if (state == RequestReader::State::Failed) {
        Response failure{
            connection.reader.failureStatus(), "text/plain; charset=utf-8", {}, connection.reader.failureText()};
        // After a failure the place where the next request would begin is unknown, so the
        // connection cannot be kept.
        Respond(key, std::move(failure), /*keepAlive=*/false);
        return;
      }
      if (state == RequestReader::State::Head) return;  // more bytes needed

      const auto& request = connection.reader.request();
      connection.http10 = request.http10;
      connection.headRequest = request.method == "HEAD";
      connection.keepAlive = request.keepAlive;
      if (!connection.headHandled) {
        connection.headHandled = true;
        std::optional<Response> early;
        // An exception that left the server's thread would end the whole program; here it costs
        // one request.
        try {
          early = handler.onHead(request);
        } catch (...) {
          early = Response{500, "text/plain; charset=utf-8", {}, "the request failed"};
        }
        if (early) {
          // An announced body that was not read would be taken for the next request: close instead.
          bool keep = request.keepAlive && !request.hasBody;
          // True means that the answer is out and the connection has been reset for reading, so
          // the next round looks for a pipelined request in `in`.
          if (!Respond(key, std::move(*early), keep)) return;
          continue;
        }
        // Reached only when onHead let the request pass. A body announced as too large gets no
        // go-ahead: the next Read fails and the client gets the 413 instead.
        if (state == RequestReader::State::Body && request.expectContinue && !connection.reader.bodyTooLarge()) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          // This interim line is not buffered, so a partial send counts as a failure; the rest
          // would otherwise be missing from the stream.
          if (::send(connection.fd.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(kContinue.size()))
            return Close(key);
        }
      }
      if (state == RequestReader::State::Body) {
        // A round that took bytes is followed by another; one that took none waits for the socket.
        if (used == 0) return;  // more bytes needed
        continue;
      }

      connection.phase = Phase::Waiting;
      // The handler may take as long as it needs: no deadline runs while its answer is awaited.
      connection.deadline = Clock::time_point::max();
      // Reading stops meanwhile, so a client that keeps sending is held back by TCP instead of
      // filling memory.
      Watch(key, connection, 0);
      Request whole = std::move(connection.reader.request());
      // Shared by all copies of the reply, so the first call on any copy wins, from whichever
      // thread.
      auto answered = std::make_shared<std::atomic<bool>>(false);
      Reply reply = [mailbox = std::weak_ptr<Mailbox>(mailbox), key, answered](Response response) {
        // The exchange sets the flag and returns its old value in one step, so two threads cannot
        // both pass. The weak pointer turns an answer after the server's end into nothing.
        if (answered->exchange(true)) return;
        if (auto box = mailbox.lock()) box->Post(key, std::move(response));
      };
      try {
        handler.onRequest(std::move(whole), reply);
      } catch (...) {
        // Has no effect when the handler answered before it threw.
        reply(Response{500, "text/plain; charset=utf-8", {}, "the request failed"});
      }
      return;
    }
  }

  // Starts sending an answer; true when it went out whole and the connection reads the next request.
  bool Respond(std::uint64_t key, Response response, bool keepAlive) {
    auto it = connections.find(key);
    if (it == connections.end()) return false;
    auto& connection = it->second;
    bool keep = keepAlive && connection.keepAlive && !stopping;
    connection.out = Serialize(response, keep, connection.http10, connection.headRequest);
    connection.sent = 0;
    connection.closeAfterWrite = !keep;
    connection.phase = Phase::Writing;
    // Covers the whole answer; partial sends do not renew it.
    connection.deadline = Clock::now() + options.sendTimeout;
    return Write(key);
  }

  // True only when the answer is out and the connection reads again. On false it may be gone, so
  // callers must not go on with it. MSG_NOSIGNAL makes a closed peer an error here instead of a
  // SIGPIPE for the process.
  bool Write(std::uint64_t key) {
    auto it = connections.find(key);
    if (it == connections.end()) return false;
    auto& connection = it->second;
    while (connection.sent < connection.out.size()) {
      auto n = ::send(connection.fd.get(), connection.out.data() + connection.sent,
                      connection.out.size() - connection.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The socket's buffer is full. The loop calls Write again once there is room, and `sent`
        // holds the place.
        Watch(key, connection, EPOLLOUT);
        return false;
      }
      if (n <= 0) {
        Close(key);
        return false;
      }
      connection.sent += static_cast<std::size_t>(n);
    }
    if (connection.closeAfterWrite) {
      // Unread input is a request refused before its end or pipelined bytes behind it. Without
      // any, the connection can close at once; while stopping, lingering is skipped.
      bool unread = connection.reader.state() != RequestReader::State::Complete || !connection.in.empty();
      if (!unread || stopping) {
        Close(key);
      } else {
        ::shutdown(connection.fd.get(), SHUT_WR);
        connection.phase = Phase::Lingering;
        connection.phaseSince = Clock::now();
        connection.deadline = connection.phaseSince + kLingerTime;
        connection.in.clear();
        Watch(key, connection, EPOLLIN);
      }
      return false;
    }
    // Gives back the answer's memory, so a kept connection that sits idle does not hold its last
    // page.
    connection.out.clear();
    connection.out.shrink_to_fit();
    StartReading(connection, Clock::now());
    Watch(key, connection, EPOLLIN);
    // The caller has to run Process next: a whole request may already lie in `in`, and epoll
    // reports nothing for bytes that were already received.
    return true;
  }

  void DeliverReplies() {
    std::vector<std::pair<std::uint64_t, Response>> replies;
    std::optional<Response> stop;
    {
      // Swapping keeps the lock short, so threads that post are not held up while answers are
      // sent.
      std::lock_guard lock(mailbox->mutex);
      replies.swap(mailbox->replies);
      if (!stopping) stop = mailbox->stop;
    }
    for (auto& [key, response] : replies) {
      auto it = connections.find(key);
      // Drops an answer whose connection was closed in the meantime, by a hang-up for example.
      if (it == connections.end() || it->second.phase != Phase::Waiting) continue;
      if (Respond(key, std::move(response), true)) Process(key);  // a pipelined request may be waiting
    }
    // Comes after the replies, so answers posted before the stop was seen still go out instead of
    // `last`.
    if (stop) BeginStop(std::move(*stop));
  }

  // `stopping` is set first, so that Respond keeps no connection and nothing resumes the listener.
  // Closing the listener frees the port while the last answers are still being sent.
  void BeginStop(Response last) {
    stopping = true;
    stopDeadline = Clock::now() + kStopGrace;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listener.get(), nullptr);
    listener.Reset();
    // The keys are copied because closing a connection erases it from the map being walked. Each
    // step closes at most its own key, so the lookup by `at` finds the others.
    std::vector<std::uint64_t> keys;
    for (const auto& [key, connection] : connections) keys.push_back(key);
    for (auto key : keys) {
      auto& connection = connections.at(key);
      if (connection.phase == Phase::Reading || connection.phase == Phase::Lingering) {
        Close(key);
      } else if (connection.phase == Phase::Waiting) {
        Respond(key, last, false);
      } else {
        // An answer under way is finished, then the connection closes instead of reading on.
        connection.closeAfterWrite = true;
      }
    }
  }

  void ExpireDeadlines(Clock::time_point now) {
    // Gathered first and closed after, since erasing during the walk would invalidate its
    // iterator. Waiting connections have the largest time point and do not expire.
    std::vector<std::uint64_t> expired;
    for (const auto& [key, connection] : connections)
      if (connection.deadline <= now) expired.push_back(key);
    for (auto key : expired) Close(key);
  }

  int NextTimeout(Clock::time_point now) const {
    // While stopping, the end of the grace period counts as one more deadline; -1 lets epoll wait
    // without limit.
    auto next = stopping ? stopDeadline : Clock::time_point::max();
    for (const auto& [key, connection] : connections) next = std::min(next, connection.deadline);
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and keep the loop spinning until
    // the deadline. The cap of a minute keeps the value within int and costs at most an extra
    // round.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
  }

  // Each round handles socket events, then the mailbox, then deadlines. An interrupted wait gives
  // n = -1, which skips the events but still does the other two.
  void Loop() {
    std::vector<epoll_event> events(256);
    for (;;) {
      if (stopping && (connections.empty() || Clock::now() >= stopDeadline)) break;
      int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), NextTimeout(Clock::now()));
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        auto key = events[static_cast<std::size_t>(i)].data.u64;
        auto what = events[static_cast<std::size_t>(i)].events;
        if (key == kListenerKey) {
          if (!stopping) Accept();
        } else if (key == kWakeKey) {
          std::uint64_t count;
          // Resets the counter, which would otherwise wake the loop again at once. The mailbox is
          // read after this, so an answer posted later raises the event anew and is not missed.
          [[maybe_unused]] auto read = ::read(mailbox->wake.get(), &count, sizeof count);
        } else {
          auto it = connections.find(key);
          // An earlier event of the same batch may have closed this connection.
          if (it == connections.end()) continue;
          if (what & (EPOLLERR | EPOLLHUP)) {
            bool reading = it->second.phase == Phase::Reading || it->second.phase == Phase::Lingering;
            // A reading connection with input left goes on to recv, which takes the remaining
            // bytes or meets the error itself. In the other phases the client can no longer take
            // the answer, so the connection is closed.
            if (!reading || !(what & EPOLLIN)) {
              Close(key);
              continue;
            }
          }
          if ((it->second.phase == Phase::Reading || it->second.phase == Phase::Lingering) && (what & EPOLLIN)) {
            OnReadable(key);
          } else if (it->second.phase == Phase::Writing && (what & EPOLLOUT)) {
            if (Write(key)) Process(key);
          }
        }
      }
      DeliverReplies();
      ExpireDeadlines(Clock::now());
    }
    {
      std::lock_guard lock(mailbox->mutex);
      // Set under the lock, so each Post either got in before the clearing or sees the flag and
      // drops its answer.
      mailbox->closed = true;
      mailbox->replies.clear();
    }
    // Closes what the grace period left over, sent or not.
    connections.clear();
    listener.Reset();
  }
};

std::expected<std::unique_ptr<Server>, std::string> Server::Start(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->cap = FitToFileLimit(impl->options.maxConnections);
  if (auto listening = impl->Listen(); !listening) return std::unexpected(listening.error());
  // The raw pointer stays valid because the Impl is on the heap and the destructor joins the
  // thread before freeing it.
  impl->thread = std::thread([self = impl.get()] { self->Loop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// After an earlier Stop this one changes nothing, and only the wait remains.
Server::~Server() {
  Stop(Response{503, "text/plain; charset=utf-8", {}, "closing"});
  Join();
}

std::uint16_t Server::port() const { return impl_->port; }
std::size_t Server::maxConnections() const { return impl_->cap; }

void Server::Stop(Response last) {
  {
    std::lock_guard lock(impl_->mailbox->mutex);
    // Nothing to do after the first stop, or once the loop has ended by itself.
    if (impl_->mailbox->stop || impl_->mailbox->closed) return;
    impl_->mailbox->stop = std::move(last);
  }
  impl_->mailbox->Wake();
}

// The check makes a second call harmless. A handler must not call this: it runs on the very thread
// being waited for.
void Server::Join() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace orv::webhost::http
