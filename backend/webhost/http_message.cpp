/*
 * Turns bytes into a parsed request and a response into wire text. The reader is a state machine:
 * ReadHead gathers the head until its blank line, ParseHead checks it and picks the body framing,
 * and ReadBody follows that framing until the request is complete. Progress lives in the reader's
 * fields, so input may be cut at any byte. A failure records a status and text and ends the
 * reading. The owner calls Read again after the head to get the body, and needs a new reader for
 * the next request.
 */
#include "http_message.h"

#include <algorithm>
#include <charconv>

namespace orv::webhost::http {

namespace {

// Maps A to Z alone, whatever the locale, so bytes of 0x80 and above pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = Lower(c);
  return out;
}

// The characters HTTP allows in a method or field name. Space, colon and control bytes fall
// outside, and so does NUL, because the view leaves out the literal's terminator.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar); }

// Strips spaces and tabs but not CR or LF. The result is a view into the caller's text and lives
// no longer than that text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The comma-separated elements of a field value, trimmed and in lower case.
std::vector<std::string> ListElements(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    auto comma = value.find(',');
    // Without a comma, find gives npos and substr takes the whole rest. " Close,, x" yields
    // "close" and "x": the empty element between the commas is dropped.
    auto element = Trim(value.substr(0, comma));
    if (!element.empty()) out.push_back(Lowercase(element));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// The comparison is exact, so a name with a capital letter finds nothing. The returned view points
// into `headers` and is valid until they change.
std::optional<std::string_view> Request::Header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return value;
  return std::nullopt;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// Content-Length is written even for an empty body, so that a client on a kept connection knows
// where the answer ends.
std::string Serialize(const Response& response, bool keepAlive, bool http10, bool headRequest) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += ReasonPhrase(response.status);
  out += "\r\n";
  if (!response.contentType.empty()) out += "Content-Type: " + response.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  // HTTP/1.1 connections persist by default, so only closing needs saying. An HTTP/1.0 client
  // assumes the opposite and has to be told that the connection stays open.
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (!headRequest) out += response.body;
  return out;
}

// Failed is final: Read takes no further bytes in that state.
void RequestReader::Fail(int status, std::string text) {
  state_ = State::Failed;
  failureStatus_ = status;
  failureText_ = std::move(text);
}

std::size_t RequestReader::Read(std::string_view data) {
  if (state_ == State::Head) return ReadHead(data);  // stops at the head's end: the owner looks first
  if (state_ != State::Body) return 0;
  if (announcedTooLarge_) {
    Fail(413, "the request body is too large");
    return 0;
  }
  return ReadBody(data);
}

// Returns the bytes taken from `data`, skipped empty lines included. Input made up of nothing but
// empty lines leaves `started_` false, so the owner does not see a request begin.
std::size_t RequestReader::ReadHead(std::string_view data) {
  std::size_t used = 0;
  // Empty lines before a request line are allowed (some clients send one after a body).
  if (head_.empty()) {
    while (used < data.size() && (data[used] == '\r' || data[used] == '\n')) ++used;
    data.remove_prefix(used);
  }
  if (data.empty()) return used;
  started_ = true;

  // Only the new bytes are searched for the blank line that ends the head, so a head that trickles
  // in byte by byte costs no more than one that arrives at once.
  const std::size_t before = head_.size();
  // Room for one byte past the limit is left on purpose: a head without its end that has grown
  // beyond `maxHead` is what shows the overflow below. The copy stays bounded however much data is
  // passed in.
  const std::size_t room = limits_.maxHead - std::min(limits_.maxHead, before);
  head_.append(data.substr(0, std::min(data.size(), room + 1)));
  for (std::size_t i = scanFrom_; i < head_.size(); ++i) {
    if (head_[i] != '\n') continue;
    std::size_t end = 0;
    // The head ends at a line feed followed by LF or CRLF. In "GET / HTTP/1.1\r\n\r\n" the line
    // feed at index 15 is followed by CRLF, so `end` is 18.
    if (i + 1 < head_.size() && head_[i + 1] == '\n')
      end = i + 2;
    else if (i + 2 < head_.size() && head_[i + 1] == '\r' && head_[i + 2] == '\n')
      end = i + 3;
    if (end == 0) continue;
    // Bytes after the blank line are cut off and not counted as used, so the caller still holds
    // them as body or as the next request.
    head_.resize(end);
    used += end - before;
    ParseHead();
    return used;
  }
  if (head_.size() > limits_.maxHead) {
    Fail(431, "the request head is too large");
    return used + (head_.size() - before);
  }
  // The last two bytes are looked at again, since the blank line may be split between calls: a
  // head ending in "\n\r" is completed by the next "\n".
  scanFrom_ = head_.size() < 2 ? 0 : head_.size() - 2;
  return used + (head_.size() - before);
}

// Works on views into `head_`, which must stay unchanged until all that is kept has been copied
// into `request_`. The state moves to Body or Complete only at the end, after every check.
void RequestReader::ParseHead() {
  std::vector<std::string_view> lines;
  std::string_view rest = head_;
  while (!rest.empty()) {
    // `head_` ends with a line feed, so `eol` is a real position here and `eol + 1` stays in
    // range.
    auto eol = rest.find('\n');
    auto line = rest.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(eol + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return Fail(400, "no request line");

  // request-line = method SP request-target SP HTTP-version
  auto requestLine = lines.front();
  // The target is all that lies between the first and the last space. "GET /a b HTTP/1.1"
  // therefore gives the target "/a b", which the character check refuses; a line with a single
  // space fails right here.
  auto firstSpace = requestLine.find(' ');
  auto lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return Fail(400, "malformed request line");
  auto method = requestLine.substr(0, firstSpace);
  auto target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  auto version = requestLine.substr(lastSpace + 1);
  if (!IsToken(method)) return Fail(400, "malformed request method");
  // The target must be a path: a full URL or "*" gets 400. Bytes of 0x80 and above fail the range
  // test whether char is signed or not.
  if (target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7f; }))
    return Fail(400, "malformed request target");
  if (version == "HTTP/1.0") {
    request_.http10 = true;
  } else if (version != "HTTP/1.1") {
    // Tells a well-formed but unserved version from garbage: "HTTP/2.0" gets 505, "HTTP/2" gets
    // 400.
    if (version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.') {
      return Fail(505, "only HTTP/1.0 and HTTP/1.1 are served");
    }
    return Fail(400, "malformed request line");
  }
  request_.method = method;
  request_.target = target;

  if (lines.size() - 1 > limits_.maxHeaderCount) return Fail(431, "too many header fields");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    // Leading white space would continue the field before it, the old line folding, which is
    // refused. The token check also refuses a space before the colon, as in "Host : x".
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return Fail(400, "malformed header field");
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Fail(400, "malformed header field");
    auto value = Trim(line.substr(colon + 1));
    // The cast keeps bytes of 0x80 and above from counting as negative, and so as control
    // characters. A CR inside the value is refused too, as only the one at the line's end was
    // removed.
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }))
      return Fail(400, "malformed header field");
    request_.headers.emplace_back(Lowercase(line.substr(0, colon)), std::string(value));
  }

  // Framing. Both framings at once, or conflicting lengths, are how requests get smuggled past a
  // proxy: refuse them.
  std::optional<std::uint64_t> length;
  bool chunked = false, close = false, keepAlive = false;
  for (const auto& [name, value] : request_.headers) {
    if (name == "content-length") {
      std::uint64_t n = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars accepts no sign or space and stops at the first other character, so "+5" and
      // "5, 5" are refused. Eighteen digits fit into 64 bits. Repeating the same length is
      // accepted.
      if (value.empty() || value.size() > 18 || error != std::errc() || end != value.data() + value.size())
        return Fail(400, "malformed Content-Length");
      if (length && *length != n) return Fail(400, "conflicting Content-Length fields");
      length = n;
    } else if (name == "transfer-encoding") {
      auto codings = ListElements(value);
      // A second Transfer-Encoding field is refused as well as any list other than "chunked"
      // alone, such as "gzip, chunked".
      if (chunked || codings != std::vector<std::string>{"chunked"})
        return Fail(501, "only the chunked transfer coding is understood");
      chunked = true;
    } else if (name == "connection") {
      for (const auto& option : ListElements(value)) {
        close = close || option == "close";
        keepAlive = keepAlive || option == "keep-alive";
      }
    } else if (name == "expect") {
      request_.expectContinue = Lowercase(value) == "100-continue";
    }
  }
  // HTTP/1.0 has to ask for keep-alive, HTTP/1.1 has to ask for close. When both options are
  // present, close wins.
  request_.keepAlive = request_.http10 ? keepAlive && !close : !close;
  if (chunked && length) return Fail(400, "both Content-Length and Transfer-Encoding");
  if (chunked && request_.http10) return Fail(400, "chunked body in an HTTP/1.0 request");
  // Refused at the first read of the body, so that the owner's own refusal of the head comes first.
  announcedTooLarge_ = length && *length > limits_.maxBody;

  if (chunked) {
    request_.hasBody = true;
    step_ = BodyStep::ChunkSize;
    state_ = State::Body;
  } else if (length && *length > 0) {
    request_.hasBody = true;
    step_ = BodyStep::Length;
    remaining_ = *length;
    // Reserves only after the limit check; otherwise a client could make the host allocate any
    // size just by announcing it.
    if (!announcedTooLarge_) request_.body.reserve(static_cast<std::size_t>(*length));
    state_ = State::Body;
  } else {
    state_ = State::Complete;
  }
  // The request has its own copies by now, so the head's memory need not be held while the body
  // arrives.
  head_.clear();
  head_.shrink_to_fit();
}

// A partial line stays in `line_` for the next call, and the caller clears it after use. False
// means either that more bytes are needed or that the line is too long; the caller tells them
// apart by the size of `line_`.
bool RequestReader::TakeLine(std::string_view data, std::size_t& used, std::size_t maxLength) {
  while (used < data.size()) {
    char c = data[used++];
    if (c == '\n') {
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      return true;
    }
    line_ += c;
    if (line_.size() > maxLength) return false;
  }
  return false;
}

// For "3\r\nabc\r\n0\r\n\r\n" the steps are ChunkSize (3), ChunkData, ChunkDataEnd, ChunkSize (0)
// and Trailer, whose empty line completes the request. The loop stops there and leaves later bytes
// untaken.
std::size_t RequestReader::ReadBody(std::string_view data) {
  std::size_t used = 0;
  constexpr std::size_t kMaxChunkLine = 1024;  // size, extensions and line end
  while (state_ == State::Body && used < data.size()) {
    switch (step_) {
      case BodyStep::Length: {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - used));
        request_.body.append(data.substr(used, n));
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::Complete;
        break;
      }
      case BodyStep::ChunkSize: {
        if (!TakeLine(data, used, kMaxChunkLine)) {
          if (line_.size() > kMaxChunkLine) Fail(400, "malformed chunk size");
          break;
        }
        std::string_view line = line_;
        // Drops chunk extensions: "1a;x=y" is read as 1a, which is 26 bytes.
        line = line.substr(0, line.find(';'));
        line = Trim(line);
        std::uint64_t size = 0;
        auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        // Sixteen hex digits are the most that fit into 64 bits. A "0x" prefix is refused because
        // parsing stops at the x.
        if (line.empty() || line.size() > 16 || error != std::errc() || end != line.data() + line.size()) {
          Fail(400, "malformed chunk size");
          break;
        }
        line_.clear();
        // Subtracting cannot wrap, as each earlier chunk passed this check and the body is within
        // the limit; adding `size` to the body's size could overflow. With a limit of 1048576 and
        // 1048000 bytes held, a chunk of 576 passes and 577 gets 413.
        if (size > limits_.maxBody - request_.body.size()) {
          Fail(413, "the request body is too large");
          break;
        }
        if (size == 0) {
          step_ = BodyStep::Trailer;
        } else {
          remaining_ = size;
          step_ = BodyStep::ChunkData;
        }
        break;
      }
      case BodyStep::ChunkData: {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - used));
        request_.body.append(data.substr(used, n));
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) step_ = BodyStep::ChunkDataEnd;
        break;
      }
      case BodyStep::ChunkDataEnd: {
        // The line end after a chunk's data: CRLF or a bare LF, nothing else.
        char c = data[used++];
        // `line_` is empty on entry and serves as the mark that a CR was seen, which survives a
        // cut between CR and LF. A second CR fails.
        if (c == '\r' && line_.empty()) {
          line_.assign(1, '\r');
        } else if (c == '\n') {
          line_.clear();
          step_ = BodyStep::ChunkSize;
        } else {
          Fail(400, "malformed chunk end");
        }
        break;
      }
      case BodyStep::Trailer: {
        auto before = used;
        bool whole = TakeLine(data, used, limits_.maxHead);
        // Counts over all trailer lines, so many short lines are bounded as well as a single long
        // one. A line too long for TakeLine is also caught by this total.
        trailerBytes_ += used - before;
        if (trailerBytes_ > limits_.maxHead) {
          Fail(431, "the request trailer is too large");
          break;
        }
        if (!whole) break;
        if (line_.empty()) state_ = State::Complete;  // trailer fields are read and ignored
        line_.clear();
        break;
      }
    }
  }
  return used;
}

}  // namespace orv::webhost::http
