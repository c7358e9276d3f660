#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// HTTP/1.1 requests and responses for the browser host's own small server: an incremental request
// reader that bounds everything a client sends (head size, header count, body size whatever its
// framing), and the response's wire form. Portable: no socket in here.
namespace orv::webhost::http {

struct Limits {
  std::size_t maxHead = 16 * 1024;  // request line and header fields with their line ends
  std::size_t maxHeaderCount = 100;
  std::size_t maxBody = 1 << 20;  // Content-Length or the sum of the chunks
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  bool http10 = false;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed
  std::string body;
  bool keepAlive = true;        // from the version and the Connection header
  bool expectContinue = false;  // "Expect: 100-continue"
  bool hasBody = false;         // a non-zero Content-Length, or chunked

  // The first field of that name (given in lower case); nothing when absent.
  std::optional<std::string_view> Header(std::string_view lowerName) const;
};

struct Response {
  int status = 200;
  std::string contentType;  // no Content-Type field when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::string_view ReasonPhrase(int status);

// The response on the wire. `keepAlive` false adds "Connection: close"; `headRequest` leaves out the
// body (the length stays that of the body a GET would get). Never compressed.
std::string Serialize(const Response& response, bool keepAlive, bool http10, bool headRequest);

// Reads one request from the bytes a connection delivers, in pieces of any size. After the head the
// owner may look at it (state Body or Complete) and refuse the request before any body byte is read.
class RequestReader {
 public:
  enum class State { Head, Body, Complete, Failed };

  explicit RequestReader(Limits limits = {}) : limits_(limits) {}

  // Takes bytes from the front of `data` that belong to this request and returns how many; bytes after
  // the request's end are left for the next one. A call that completes the head stops there, so the
  // owner can look at the head before the body is read; call again for the body.
  std::size_t Read(std::string_view data);

  State state() const { return state_; }
  bool started() const { return started_; }                 // a byte of this request has arrived
  bool bodyTooLarge() const { return announcedTooLarge_; }  // by its Content-Length
  const Request& request() const { return request_; }
  Request& request() { return request_; }
  // Why it failed: the status to answer with (400, 413, 431, 501, 505) and a short text.
  int failureStatus() const { return failureStatus_; }
  const std::string& failureText() const { return failureText_; }

 private:
  enum class BodyStep { Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer };

  std::size_t ReadHead(std::string_view data);
  std::size_t ReadBody(std::string_view data);
  // Collects one line of a chunked body (size line, data end, trailer) into line_; true once whole.
  bool TakeLine(std::string_view data, std::size_t& used, std::size_t maxLength);
  void ParseHead();
  void Fail(int status, std::string text);

  Limits limits_;
  State state_ = State::Head;
  bool started_ = false;
  bool announcedTooLarge_ = false;
  Request request_;
  std::string head_;
  std::size_t scanFrom_ = 0;
  BodyStep step_ = BodyStep::Length;
  std::uint64_t remaining_ = 0;  // of the Content-Length, or of the current chunk
  std::string line_;
  std::size_t trailerBytes_ = 0;
  int failureStatus_ = 0;
  std::string failureText_;
};

}  // namespace orv::webhost::http
