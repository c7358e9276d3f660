#include "browser_host.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>

#include "encoding.h"
#include "log.h"
#include "shutdown.h"
#include "text.h"

namespace orv::webhost {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCallPath = "/bridge/call";
constexpr std::string_view kEventsPath = "/bridge/events";
// A kept-alive connection with no request under way may stay this long.
constexpr auto kIdleTimeout = 60s;
// libmicrohttpd's memory per connection: the request head must fit in it, with room to spare for
// the answer's head.
constexpr std::size_t kConnectionMemory = 32 * 1024;
constexpr std::size_t kMaxHeaderFields = 100;
// File descriptors left to the rest of the program (the agent's pipes, downloads) when the connection
// cap is fitted to the open-file limit.
constexpr std::size_t kReservedFiles = 64;
// Connections pushed out but not yet closed by the server's thread, on top of the cap.
constexpr std::size_t kEvictionSlack = 16;

std::string RandomToken() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 8; ++i) {
    const auto word = device();
    for (int shift = 24; shift >= 0; shift -= 8) encoding::AppendHex(token, static_cast<std::uint8_t>(word >> shift));
  }
  return token;
}

bool SameText(std::string_view a, std::string_view b) {
  // Constant time for equal lengths, so a secret cannot be guessed byte by byte.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string JsonText(const nlohmann::ordered_json& json) {
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct Response {
  int status = 200;
  std::string contentType;  // no Content-Type field when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Response JsonAnswer(int status, std::string body) {
  return Response{status, "application/json", {{"Cache-Control", "no-store"}}, std::move(body)};
}

Response JsonError(int status, std::string_view error) { return JsonAnswer(status, JsonText({{"error", error}})); }

Response TextError(int status, std::string text) {
  return Response{status, "text/plain; charset=utf-8", {{"Cache-Control", "no-store"}}, std::move(text)};
}

// What anyone without this run's session gets instead of the pages.
constexpr std::string_view kOpenPrintedAddressPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>orvantis-vnet</title></head>\n"
    "<body><p>Open the address printed in the terminal.</p></body></html>\n";

// The parts of a request target: "/a/b?x=1&token=s" -> "/a/b" and "x=1&token=s".
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

std::size_t FitToFileLimit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  auto soft = static_cast<std::size_t>(limit.rlim_cur);
  auto room = soft > 2 * kReservedFiles ? soft - kReservedFiles : soft / 2;
  return std::max<std::size_t>(1, std::min(wanted, room));
}

// A listening socket on 127.0.0.1, made here rather than by the library so that a port already taken
// is reported with its reason.
std::expected<int, std::string> ListenOnLoopback(std::uint16_t port) {
  std::string where = "127.0.0.1";
  if (port != 0) where.append(":").append(std::to_string(port));
  auto failed = [&where] { return std::unexpected("cannot listen on " + where + ": " + std::strerror(errno)); };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed();
  // SO_REUSEADDR for a quick restart on the same port; never SO_REUSEPORT, which would let a second
  // host share a port that is already taken instead of failing.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A wide backlog: a burst of connections must not overflow into SYN cookies.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    auto error = failed();
    ::close(fd);
    return error;
  }
  return fd;
}

// One request as the policy sees it once its head has arrived.
// Names and values are the library's own, valid until the request completes; names as sent, in any
// case.
struct Head {
  std::string_view method;
  std::string_view target;  // as sent: path and query, still percent-encoded
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::optional<std::string_view> Header(std::string_view name) const {
    for (const auto& [field, value] : headers)
      if (text::AsciiEqualIgnoringCase(field, name)) return value;
    return std::nullopt;
  }
  std::size_t Count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& field) {
      return text::AsciiEqualIgnoringCase(field.first, name);
    }));
  }
};

// A bridge call between its dispatch and its answer; the answer may come from any thread, before or
// after the connection is suspended to wait for it.
struct PendingCall {
  std::mutex mutex;
  MHD_Connection* connection = nullptr;
  bool suspended = false;
  std::optional<Response> answer;

  // Only the first answer counts.
  void Answer(Response response) {
    std::lock_guard lock(mutex);
    if (answer) return;
    answer = std::move(response);
    if (suspended) {
      suspended = false;
      MHD_resume_connection(connection);
    }
  }
};

// An open event stream: what waits for the client, and whether the server's thread is parked on it.
struct EventStream {
  std::mutex mutex;
  MHD_Connection* connection = nullptr;  // null once the library has let go of the stream
  std::string pending;
  bool suspended = false;
  enum class End { None, Clean, Cut } end = End::None;
  Clock::time_point nextKeepAlive;

  // Under `mutex`: wakes the server's thread to send or end.
  void Wake() {
    if (!suspended) return;
    suspended = false;
    MHD_resume_connection(connection);
  }
  void Queue(std::string_view text) {
    std::lock_guard lock(mutex);
    if (end != End::None || connection == nullptr) return;
    if (pending.size() + text.size() > BrowserHost::kMaxEventBacklog) {
      // The client does not read: close rather than hold more for it.
      end = End::Cut;
      pending.clear();
      pending.shrink_to_fit();
    } else {
      pending.append(text);
    }
    Wake();
  }
  void Finish() {
    std::lock_guard lock(mutex);
    if (end == End::None) end = End::Clean;
    Wake();
  }
};

// Per connection, for the cap and the request time limit; guarded by Impl::connectionsMutex.
struct ConnectionState {
  int fd = -1;
  Clock::time_point since;  // the current request's (or idle spell's) start
  Clock::time_point deadline = Clock::time_point::max();
  bool trusted = false;  // its last request carried the session
  bool held = false;     // waiting for a call's answer, or an event stream: never pushed out
  bool evicted = false;  // shut down, its close not yet seen
};

// Per request, from its request line to its completion.
struct RequestState {
  std::string target;
  bool headSeen = false;
  bool isCall = false;
  bool tooLarge = false;
  std::string body;
  std::shared_ptr<PendingCall> call;
};

}  // namespace

struct BrowserHost::Impl {
  const bridge::Registry& registry;
  BrowserHostOptions options;
  std::string token = RandomToken();    // the bridge token, in the index page
  std::string secret = RandomToken();   // in the printed address, traded once for the session cookie
  std::string session = RandomToken();  // the session cookie's value
  std::string cookieName;               // per port: cookies do not tell ports apart
  bool secretUsed = false;              // only touched on the server's thread
  std::vector<std::string> hosts;       // accepted Host header values
  std::vector<std::string> origins;     // accepted Origin header values
  std::uint16_t port = 0;
  std::size_t cap = 0;

  std::unique_ptr<AssetServer> assets;
  MHD_Daemon* daemon = nullptr;

  std::mutex stopMutex;
  std::condition_variable stopped;
  bool stopRequested = false;

  // Calls waiting and streams open; `closing` is set under the same lock, so nothing is parked on
  // the server's thread after Stop has woken everything.
  std::mutex heldMutex;
  bool closing = false;
  std::set<std::shared_ptr<PendingCall>> calls;
  std::deque<std::shared_ptr<EventStream>> streams;  // oldest first

  mutable std::mutex connectionsMutex;
  std::unordered_map<MHD_Connection*, ConnectionState> connections;

  // Enforces request deadlines and sends keep-alive comments.
  std::mutex timerMutex;
  std::condition_variable timerWake;
  bool timerStop = false;
  std::thread timer;

  std::unique_ptr<bridge::Dispatcher> dispatcher;

  explicit Impl(const bridge::Registry& r, BrowserHostOptions o) : registry(r), options(std::move(o)) {}

  bool AllowedSite(const Head& head) const {
    // The accepted values are in lower case.
    const auto listed = [](const std::vector<std::string>& accepted, std::string_view value) {
      return std::any_of(accepted.begin(), accepted.end(),
                         [value](const std::string& one) { return text::AsciiEqualIgnoringCase(one, value); });
    };
    if (!listed(hosts, head.Header("host").value_or(""))) return false;
    auto origin = head.Header("origin");
    return !origin || listed(origins, *origin);
  }

  bool HasSession(const Head& head) const {
    bool found = false;
    for (const auto& [name, value] : head.headers) {
      if (!text::AsciiEqualIgnoringCase(name, "cookie")) continue;
      std::string_view rest = value;
      while (!rest.empty()) {
        auto semicolon = rest.find(';');
        auto pair = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        auto equals = pair.find('=');
        if (equals == std::string_view::npos || pair.substr(0, equals) != cookieName) continue;
        found = SameText(pair.substr(equals + 1), session) || found;
      }
    }
    return found;
  }

  // The first visit with the printed address: the secret becomes the session cookie, and the browser
  // goes on to the same address without it, so the secret is neither kept in the history nor usable
  // again.
  std::optional<Response> TradeSecret(const Head& head) {
    if (head.method != "GET" || secretUsed) return std::nullopt;
    auto [path, query] = SplitTarget(head.target);
    std::string rest;
    bool traded = false;
    while (!query.empty()) {
      auto amp = query.find('&');
      auto parameter = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (!traded && parameter.starts_with("token=") && SameText(parameter.substr(6), secret)) {
        traded = true;
        continue;
      }
      if (parameter.empty()) continue;
      if (!rest.empty()) rest += '&';
      rest += parameter;
    }
    if (!traded) return std::nullopt;
    secretUsed = true;
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
    std::string location(path);
    if (!rest.empty()) location.append("?").append(rest);
    Response redirect{302, "", {}, ""};
    redirect.headers = {
        {"Location", location},
        {"Set-Cookie", cookieName + "=" + session + "; Path=/; HttpOnly; SameSite=Strict"},
        {"Cache-Control", "no-store"},
    };
    return redirect;
  }

  enum class Route { Answered, Call, Events };

  // Everything but a bridge call or an event stream is answered from the head, so no body is ever
  // read for anyone without the site, the session and the bridge token.
  std::variant<Response, Route> OnHead(const Head& head, bool& trusted) {
    // Two Host or Origin fields: which one a check reads would be a guess.
    if (head.Count("host") > 1 || head.Count("origin") > 1) return TextError(400, "repeated Host or Origin field");
    if (head.headers.size() > kMaxHeaderFields) return TextError(431, "too many header fields");
    // Framings the library would read one way and a proxy or another server another: refused.
    if (auto coding = head.Header("transfer-encoding")) {
      if (!text::AsciiEqualIgnoringCase(*coding, "chunked") || head.Count("transfer-encoding") > 1)
        return TextError(501, "only the chunked transfer coding is understood");
      if (head.Header("content-length")) return TextError(400, "both Content-Length and Transfer-Encoding");
    }
    for (const auto& [name, value] : head.headers)
      if (text::AsciiEqualIgnoringCase(name, "content-length") && value != *head.Header("content-length"))
        return TextError(400, "conflicting Content-Length fields");
    if (!AllowedSite(head)) return JsonError(403, "request refused");
    auto path = SplitTarget(head.target).first;
    bool isCall = path == kCallPath && head.method == "POST";
    bool isEvents = path == kEventsPath && head.method == "GET";
    trusted = HasSession(head);
    if (!trusted) {
      if (auto traded = TradeSecret(head)) return *traded;
      if (isCall || isEvents) return JsonError(403, "no session: open the address printed in the terminal");
      return Response{
          403, "text/html; charset=utf-8", {{"Cache-Control", "no-store"}}, std::string(kOpenPrintedAddressPage)};
    }
    if (!isCall && !isEvents) {
      auto answer = assets->Serve(head.method, head.target, AcceptsGzip(head.Header("accept-encoding").value_or("")));
      // The index page carries this run's token: never keep it for a later run.
      Response response{answer.status, answer.contentType, {{"Cache-Control", "no-store"}}, std::move(answer.body)};
      if (!answer.contentEncoding.empty()) response.headers.emplace_back("Content-Encoding", answer.contentEncoding);
      if (answer.hasGzipCopy) response.headers.emplace_back("Vary", "Accept-Encoding");
      return response;
    }
    if (!SameText(head.Header("x-bridge-token").value_or(""), token)) return JsonError(403, "bad bridge token");
    if (IsClosing()) return ClosingAnswer();
    if (isEvents) return Route::Events;
    // A length past the limit is refused before its body is read.
    if (auto length = head.Header("content-length")) {
      std::uint64_t n = 0;
      for (char c : *length) n = n > bridge::kMaxCallMessageBytes ? n : n * 10 + static_cast<unsigned>(c - '0');
      if (n > bridge::kMaxCallMessageBytes) return TextError(413, "the request body is too large");
    }
    return Route::Call;
  }

  bool IsClosing() {
    std::lock_guard lock(heldMutex);
    return closing;
  }

  // A call that arrives, or is still waiting, while the host closes: its answer would be dropped.
  static Response ClosingAnswer() { return JsonError(503, "the host is closing"); }

  // The whole call has arrived: hands it to the dispatcher, and answers now if the answer is already
  // there, or parks the connection until it comes.
  MHD_Result OnCall(MHD_Connection* connection, RequestState& request) {
    if (request.call) {  // resumed: the answer is there
      std::optional<Response> answer;
      {
        std::lock_guard lock(request.call->mutex);
        answer = std::move(request.call->answer);
      }
      ForgetCall(request.call);
      return Queue(connection, answer ? std::move(*answer) : ClosingAnswer());
    }
    auto call = bridge::ParseCallMessage(request.body);
    if (!call) {
      nlohmann::ordered_json answer;
      if (call.error().id) answer["id"] = *call.error().id;
      answer["error"] = call.error().error;
      return Queue(connection, JsonAnswer(400, JsonText(answer)));
    }
    if (IsClosing()) return Queue(connection, ClosingAnswer());
    auto pending = std::make_shared<PendingCall>();
    pending->connection = connection;
    // No time limit: a call may run for the agent's whole life, on a task of its own; the server
    // goes on with other requests meanwhile.
    dispatcher->Call(call->name, call->args, [pending, id = std::move(call->id)](bridge::Outcome outcome) {
      pending->Answer(JsonAnswer(200, bridge::AnswerMessage(id, outcome)));
    });
    std::unique_lock lock(pending->mutex);
    // Calls answered in place (and rejections) are answered here, at once.
    if (pending->answer) {
      auto answer = std::move(*pending->answer);
      lock.unlock();
      return Queue(connection, std::move(answer));
    }
    // Still running: the connection waits for the answer, held (never pushed out) and known to Stop,
    // which answers it if the host closes first.
    {
      std::lock_guard heldLock(heldMutex);
      if (closing) {
        lock.unlock();
        return Queue(connection, ClosingAnswer());
      }
      calls.insert(pending);
    }
    request.call = pending;
    Hold(connection, true);
    pending->suspended = true;
    MHD_suspend_connection(connection);
    return MHD_YES;
  }

  void ForgetCall(const std::shared_ptr<PendingCall>& call) {
    std::lock_guard lock(heldMutex);
    calls.erase(call);
  }

  MHD_Result OpenEventStream(MHD_Connection* connection) {
    auto stream = std::make_shared<EventStream>();
    stream->connection = connection;
    stream->nextKeepAlive = Clock::now() + options.eventKeepAlive;
    std::shared_ptr<EventStream> oldest;
    {
      std::lock_guard lock(heldMutex);
      if (closing) return Queue(connection, ClosingAnswer());
      if (streams.size() >= BrowserHost::kMaxEventStreams) {
        oldest = streams.front();
        streams.pop_front();
      }
      streams.push_back(stream);
    }
    if (oldest) oldest->Finish();
    auto* holder = new std::shared_ptr<EventStream>(stream);
    auto* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadEvents, holder, &FreeEvents);
    if (!response) {
      FreeEvents(holder);
      return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    Hold(connection, true);
    auto queued = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return queued;
  }

  static ssize_t ReadEvents(void* context, std::uint64_t, char* buffer, std::size_t max) {
    auto& stream = **static_cast<std::shared_ptr<EventStream>*>(context);
    std::lock_guard lock(stream.mutex);
    if (stream.end == EventStream::End::Cut) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (!stream.pending.empty()) {
      auto n = std::min(max, stream.pending.size());
      std::memcpy(buffer, stream.pending.data(), n);
      stream.pending.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (stream.end == EventStream::End::Clean) return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send: park the connection until an event, a keep-alive or the end wakes it.
    stream.suspended = true;
    MHD_suspend_connection(stream.connection);
    return 0;
  }

  static void FreeEvents(void* context) {
    auto* holder = static_cast<std::shared_ptr<EventStream>*>(context);
    {
      std::lock_guard lock((*holder)->mutex);
      (*holder)->connection = nullptr;
      if ((*holder)->end == EventStream::End::None) (*holder)->end = EventStream::End::Clean;
    }
    delete holder;
  }

  void DropClosedStreams() {
    std::lock_guard lock(heldMutex);
    std::erase_if(streams, [](const std::shared_ptr<EventStream>& stream) {
      std::lock_guard streamLock(stream->mutex);
      return stream->connection == nullptr || stream->end != EventStream::End::None;
    });
  }

  MHD_Result Queue(MHD_Connection* connection, Response response, bool close = false) {
    auto* answer = MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!answer) return MHD_NO;
    if (!response.contentType.empty()) MHD_add_response_header(answer, "Content-Type", response.contentType.c_str());
    for (const auto& [name, value] : response.headers) MHD_add_response_header(answer, name.c_str(), value.c_str());
    if (close || IsClosing()) MHD_add_response_header(answer, "Connection", "close");
    auto queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), answer);
    MHD_destroy_response(answer);
    return queued;
  }

  // ---- the library's callbacks, all on the server's thread ---------------------------------------

  static MHD_Result OnAccess(void* self, MHD_Connection* connection, const char*, const char* method, const char*,
                             const char* data, std::size_t* size, void** context) {
    auto& impl = *static_cast<Impl*>(self);
    auto* request = static_cast<RequestState*>(*context);
    if (!request) return MHD_NO;  // never: every request starts with its request line
    if (!request->headSeen) {
      request->headSeen = true;
      Head head;
      head.method = method;
      head.target = request->target;
      head.headers.reserve(16);
      MHD_get_connection_values(
          connection, MHD_HEADER_KIND,
          [](void* fields, MHD_ValueKind, const char* key, const char* value) {
            static_cast<Head*>(fields)->headers.emplace_back(key ? std::string_view(key) : std::string_view(),
                                                             value ? std::string_view(value) : std::string_view());
            return MHD_YES;
          },
          &head);
      bool trusted = false;
      auto route = impl.OnHead(head, trusted);
      impl.Trust(connection, trusted);
      if (auto* answer = std::get_if<Response>(&route)) {
        // An announced body that was not read would be taken for the next request: close instead.
        bool body = head.Header("transfer-encoding") || head.Header("content-length").value_or("0") != "0";
        impl.RequestArrived(connection);
        return impl.Queue(connection, std::move(*answer), body);
      }
      if (std::get<Route>(route) == Route::Events) {
        impl.RequestArrived(connection);
        return impl.OpenEventStream(connection);
      }
      request->isCall = true;
      return MHD_YES;  // the body comes in the next calls
    }
    if (*size != 0) {
      // Past the limit the rest is read and dropped (the library cannot answer in the middle of a
      // body): memory stays bounded, and the request's time limit bounds the reading.
      if (!request->tooLarge && request->body.size() + *size > bridge::kMaxCallMessageBytes) {
        request->tooLarge = true;
        request->body.clear();
        request->body.shrink_to_fit();
      }
      if (!request->tooLarge) request->body.append(data, *size);
      *size = 0;
      return MHD_YES;
    }
    impl.RequestArrived(connection);
    if (request->tooLarge) return impl.Queue(connection, TextError(413, "the request body is too large"), true);
    return impl.OnCall(connection, *request);
  }

  static void* OnRequestLine(void* self, const char* uri, MHD_Connection* connection) {
    auto& impl = *static_cast<Impl*>(self);
    auto now = Clock::now();
    {
      std::lock_guard lock(impl.connectionsMutex);
      if (auto it = impl.connections.find(connection); it != impl.connections.end()) {
        it->second.since = now;
        it->second.deadline = now + impl.options.requestTimeout;
      }
    }
    auto* request = new RequestState;
    request->target = uri ? uri : "";
    return request;
  }

  static void OnRequestDone(void* self, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto& impl = *static_cast<Impl*>(self);
    auto* request = static_cast<RequestState*>(*context);
    *context = nullptr;
    if (request && request->call) impl.ForgetCall(request->call);
    delete request;
    impl.DropClosedStreams();
    auto now = Clock::now();
    std::lock_guard lock(impl.connectionsMutex);
    if (auto it = impl.connections.find(connection); it != impl.connections.end()) {
      it->second.held = false;
      it->second.since = now;
      it->second.deadline = now + kIdleTimeout;
    }
  }

  static void OnConnection(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto& impl = *static_cast<Impl*>(self);
    std::lock_guard lock(impl.connectionsMutex);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      impl.connections.erase(connection);  // before the library closes the socket
      return;
    }
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto now = Clock::now();
    ConnectionState state;
    state.fd = info ? info->connect_fd : -1;
    state.since = now;
    state.deadline = now + kIdleTimeout;
    impl.connections[connection] = state;
  }

  // Called before a new connection is taken: at the cap, push out the one that matters least.
  static MHD_Result OnAccept(void* self, const sockaddr*, socklen_t) {
    auto& impl = *static_cast<Impl*>(self);
    std::lock_guard lock(impl.connectionsMutex);
    std::size_t live = 0;
    ConnectionState* victim = nullptr;
    for (auto& [connection, state] : impl.connections) {
      if (state.evicted) continue;
      ++live;
      if (state.held) continue;
      if (!victim || std::tie(state.trusted, state.since) < std::tie(victim->trusted, victim->since)) victim = &state;
    }
    if (live < impl.cap) return MHD_YES;
    if (!victim) return MHD_NO;
    victim->evicted = true;
    // The library sees the end at its next turn and closes it; the descriptor stays its own.
    ::shutdown(victim->fd, SHUT_RDWR);
    return MHD_YES;
  }

  void Trust(MHD_Connection* connection, bool trusted) {
    std::lock_guard lock(connectionsMutex);
    if (auto it = connections.find(connection); it != connections.end()) it->second.trusted = trusted;
  }
  void Hold(MHD_Connection* connection, bool held) {
    std::lock_guard lock(connectionsMutex);
    if (auto it = connections.find(connection); it != connections.end()) it->second.held = held;
  }
  // The request is whole (or answered from its head): its time limit no longer runs.
  void RequestArrived(MHD_Connection* connection) {
    std::lock_guard lock(connectionsMutex);
    if (auto it = connections.find(connection); it != connections.end()) it->second.deadline = Clock::time_point::max();
  }

  // ---- the timer thread ----------------------------------------------------------------------------

  void RunTimer() {
    std::unique_lock lock(timerMutex);
    while (!timerWake.wait_for(lock, 50ms, [this] { return timerStop; })) {
      auto now = Clock::now();
      {
        std::lock_guard connectionsLock(connectionsMutex);
        for (auto& [connection, state] : connections) {
          if (state.held || state.evicted || state.deadline > now) continue;
          // Too slow: end it as if the client had gone (the library closes it at its next turn).
          state.evicted = true;
          ::shutdown(state.fd, SHUT_RDWR);
        }
      }
      std::vector<std::shared_ptr<EventStream>> open;
      {
        std::lock_guard heldLock(heldMutex);
        open.assign(streams.begin(), streams.end());
      }
      for (auto& stream : open) {
        bool due = false;
        {
          std::lock_guard streamLock(stream->mutex);
          if (stream->nextKeepAlive <= now) {
            due = true;
            stream->nextKeepAlive = now + options.eventKeepAlive;
          }
        }
        if (due) stream->Queue(": keep-alive\n\n");
      }
    }
  }
};

std::expected<std::unique_ptr<BrowserHost>, std::string> BrowserHost::Start(const bridge::Registry& registry,
                                                                            BrowserHostOptions options) {
  auto impl = std::make_unique<Impl>(registry, std::move(options));
  Impl& self = *impl;
  // An answer goes from the call's own task to the waiting connection at once, in the order the calls
  // finish, with no hop through the stand-in window thread (that one is for the start-up hook's work).
  self.dispatcher = std::make_unique<bridge::Dispatcher>(registry, [](std::function<void()> work) { work(); });
  // The embedded tree comes with gzip copies of its text files, made at build time; another tree is
  // served as it is.
  static const TableTree embeddedGzipCopies(EmbeddedGzipCopies());
  self.assets = std::make_unique<AssetServer>(self.options.tree ? *self.options.tree : EmbeddedPageTree(),
                                              bridge::PageScript(registry, bridge::HttpTransport(self.token)),
                                              self.options.tree ? nullptr : &embeddedGzipCopies);

  auto listener = ListenOnLoopback(self.options.port);
  if (!listener) return std::unexpected(listener.error());
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(*listener, reinterpret_cast<sockaddr*>(&address), &length);
  self.port = ntohs(address.sin_port);
  self.cap = FitToFileLimit(self.options.maxConnections);

  self.daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, &Impl::OnAccept, &self,
      &Impl::OnAccess, &self, MHD_OPTION_LISTEN_SOCKET, *listener, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(self.cap + kEvictionSlack), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(std::chrono::seconds(kIdleTimeout).count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnRequestLine, &self, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::OnRequestDone, &self, MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &self, MHD_OPTION_END);
  if (!self.daemon) {
    ::close(*listener);
    return std::unexpected("cannot start the HTTP server on 127.0.0.1:" + std::to_string(self.port));
  }
  self.timer = std::thread([&self] { self.RunTimer(); });

  const std::string port = std::to_string(self.port);
  self.cookieName = std::string("orv-session-").append(port);
  for (const auto& name :
       {text::AsciiLowercase(self.options.hostName), std::string("127.0.0.1"), std::string("localhost")}) {
    auto host = std::string(name).append(":").append(port);
    self.hosts.push_back(host);
    self.origins.push_back(std::string("http://").append(host));
  }
  return std::unique_ptr<BrowserHost>(new BrowserHost(std::move(impl)));
}

BrowserHost::BrowserHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserHost::~BrowserHost() {
  Stop();
  {
    std::lock_guard lock(impl_->timerMutex);
    impl_->timerStop = true;
  }
  impl_->timerWake.notify_all();
  impl_->timer.join();
  // Every parked connection was woken by Stop: the library may end them all now.
  MHD_stop_daemon(impl_->daemon);
  impl_->dispatcher.reset();  // waits for calls still running; their answers are dropped
}

std::uint16_t BrowserHost::port() const { return impl_->port; }
const std::string& BrowserHost::token() const { return impl_->token; }
std::string BrowserHost::origin() const { return "http://" + impl_->options.hostName + ":" + std::to_string(port()); }
std::string BrowserHost::address() const { return origin() + "/?token=" + impl_->secret; }

void BrowserHost::PostEvent(std::string json) {
  // JSON needs no line break (there are none inside its strings): one taken out keeps the value and
  // cannot end the event early.
  std::replace_if(
      json.begin(), json.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  const std::string event = "data: " + json + "\n\n";
  std::lock_guard lock(impl_->heldMutex);  // one event at a time: every stream gets them in one order
  for (auto& stream : impl_->streams) stream->Queue(event);
}

void BrowserHost::Stop() {
  {
    std::lock_guard lock(impl_->stopMutex);
    if (impl_->stopRequested) return;
    impl_->stopRequested = true;
  }
  std::set<std::shared_ptr<PendingCall>> calls;
  std::deque<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lock(impl_->heldMutex);
    impl_->closing = true;
    calls.swap(impl_->calls);
    streams.swap(impl_->streams);
  }
  auto listener = MHD_quiesce_daemon(impl_->daemon);
  if (listener >= 0) ::close(listener);
  for (auto& call : calls) call->Answer(Impl::ClosingAnswer());
  for (auto& stream : streams) stream->Finish();
  impl_->stopped.notify_all();
}

void BrowserHost::Wait() {
  std::unique_lock lock(impl_->stopMutex);
  impl_->stopped.wait(lock, [&] { return impl_->stopRequested; });
}

std::size_t BrowserHost::runningCalls() const { return impl_->dispatcher->running(); }

std::size_t BrowserHost::openConnections() const {
  std::lock_guard lock(impl_->connectionsMutex);
  return impl_->connections.size();
}

std::size_t BrowserHost::openEventStreams() const {
  std::lock_guard lock(impl_->heldMutex);
  return static_cast<std::size_t>(std::count_if(impl_->streams.begin(), impl_->streams.end(), [](const auto& stream) {
    std::lock_guard streamLock(stream->mutex);
    return stream->connection != nullptr && stream->end == EventStream::End::None;
  }));
}

bool BrowserHost::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->stopMutex);
  return impl_->stopped.wait_for(lock, timeout, [&] { return impl_->stopRequested; });
}

namespace {

std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
extern "C" void OnTerminationSignal(int) { signalled = true; }

}  // namespace

WindowHost MakeBrowserHost(BrowserHostOptions options) {
  return [options](const WindowSettings&, const bridge::Registry& registry,
                   const WindowHooks& hooks) -> std::expected<void, std::string> {
    // Scripts wait for these lines: each is flushed at once.
    auto print = options.print ? options.print : std::function<void(std::string_view)>(log::Line);
    auto host = BrowserHost::Start(registry, options);
    if (!host) return std::unexpected(host.error());

    signalled = false;
    auto previousInt = std::signal(SIGINT, OnTerminationSignal);
    auto previousTerm = std::signal(SIGTERM, OnTerminationSignal);

    print("listening on " + (*host)->address());
    print("bridge token: " + (*host)->token());

    std::thread startup;
    const bridge::PostEvent postEvent = [&host](std::string_view name, const nlohmann::ordered_json& data) {
      (*host)->PostEvent(bridge::EventMessage(name, data));
    };
    if (hooks.onStartup) startup = std::thread([&] { hooks.onStartup(HostContext{postEvent}); });  // no tray

    // A signal handler may only set a flag; this loop turns it into a stop.
    while (!signalled && !(*host)->WaitFor(50ms)) {
    }
    const auto closing = std::chrono::steady_clock::now();
    (*host)->Stop();

    if (startup.joinable()) startup.join();
    if (hooks.onShutdown) hooks.onShutdown();
    bridge::FinishCallsOrExit([&] { return (*host)->runningCalls(); }, closing + bridge::kCallsAtClose);
    host->reset();

    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
    return {};
  };
}

}  // namespace orv::webhost
