/*
 * Checks the HTTP/1 request reader and the response writer against exact bytes. A table of inputs
 * goes through ReadInPieces, which feeds a fresh RequestReader whole, one byte at a time and three
 * at a time, and the outcome must be the same however the bytes arrive. The reader takes bytes
 * from the front of a buffer that its caller keeps, so the tests compare what it left over as well
 * as its state, status and body. Serialize is checked by comparing complete responses, so header
 * order counts too.
 */
#include "http_message.h"

#include <gtest/gtest.h>

namespace orv::webhost::http {
namespace {

using State = RequestReader::State;

// Holds the request by value because the reader that built it lives only inside ReadInPieces. The
// status has meaning only when state is Failed.
struct Result {
  State state = State::Head;
  int status = 0;
  Request request;
  std::string rest;  // bytes not taken: the next request's
};

// Delivers `input` in pieces of `piece` bytes, as a connection would, reading until the request is
// complete, has failed, or needs bytes that never come.
Result ReadInPieces(std::string_view input, std::size_t piece, Limits limits) {
  RequestReader reader(limits);
  std::string pending;
  std::size_t delivered = 0;
  // The outer loop delivers one more piece, and the inner loop reads until the reader can get no
  // further with what has arrived.
  for (;;) {
    if (delivered < input.size()) {
      pending += input.substr(delivered, piece);
      // The clamp keeps delivered within the input, so the substr in the return cannot throw: 7
      // bytes in pieces of 3 give 3, 6, 7.
      delivered = std::min(input.size(), delivered + piece);
    }
    for (;;) {
      auto used = reader.Read(pending);
      // Read reports how many bytes it took from the front. The untaken ones must stay in pending
      // and be offered again with the next piece joined on, or a line split between pieces would
      // be lost.
      pending.erase(0, used);
      if (reader.state() == State::Complete || reader.state() == State::Failed) break;
      // Taking nothing normally means more input is needed. A body already known to be too large
      // is the exception: it is read again at once, because its failure need not wait for more
      // bytes. The loop then relies on Read moving the state on, and would spin if it did not.
      if (used == 0 && !(reader.state() == State::Body && reader.bodyTooLarge())) break;
    }
    // Running out of input ends the loop too, which is how the "still coming" cases finish in Head
    // or Body.
    if (reader.state() == State::Complete || reader.state() == State::Failed || delivered >= input.size()) break;
  }
  // Bytes in pending and bytes never delivered are joined so that rest does not depend on the
  // piece size. For "helloGET" with length 5, a whole delivery leaves GET in pending, while single
  // bytes leave it undelivered.
  return {reader.state(), reader.failureStatus(), reader.request(), pending + std::string(input.substr(delivered))};
}

TEST(RequestReader, ReadsRequestsAndRefusesMalformedOrOversizedOnesInAnyPieces) {
  // Small enough for short inputs to cross each limit: a 200-byte field or trailer against 128,
  // five fields against four, and a Content-Length of 11 against 10. For chunks the sizes add up:
  // 6 + 4 = 10 completes, while 6 + 5 = 11 fails with 413 on the size line, before any data of the
  // second chunk.
  const Limits small{.maxHead = 128, .maxHeaderCount = 4, .maxBody = 10};
  // Rows are filled by position and omit trailing members that keep their defaults, so a new
  // member belongs at the end, or existing values shift into the wrong fields.
  struct Case {
    std::string what;
    std::string input;
    State state;
    int status = 0;         // when failed
    std::string body = "";  // when complete
    std::string rest = "";  // when complete
    bool keepAlive = true;  // when complete
    Limits limits = {};
  } cases[] = {
      {"plain GET", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", State::Complete},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", State::Complete},
      {"an empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", State::Complete},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", State::Complete, 0, "", "", false},
      {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", State::Complete},
      {"HTTP/1.1 closing", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", State::Complete, 0, "", "", false},
      {"length body, then the next request", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET", State::Complete, 0,
       "hello", "GET"},
      {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", State::Complete,
       0, "ok"},
      {"chunks with extensions and a trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: "
       "1\r\n\r\nNEXT",
       State::Complete, 0, "hello world", "NEXT"},
      {"chunks with bare line feeds", "POST / HTTP/1.1\nTransfer-Encoding: Chunked\n\n2\nab\n0\n\n", State::Complete, 0,
       "ab"},
      {"a head still coming", "GET / HTTP/1.1\r\nHost: x\r\n", State::Head},
      {"a body still coming", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", State::Body},

      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", State::Failed, 505},
      {"no version", "GET /\r\n\r\n", State::Failed, 400},
      {"a two-space request line", "GET  / HTTP/1.1\r\n\r\n", State::Failed, 400},
      {"an absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", State::Failed, 400},
      {"a folded field", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", State::Failed, 400},
      {"a blank in a field name", "GET / HTTP/1.1\r\nA b: c\r\n\r\n", State::Failed, 400},
      {"a NUL in a field value", std::string("GET / HTTP/1.1\r\nA: b") + '\0' + "c\r\n\r\n", State::Failed, 400},
      {"a bare carriage return", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", State::Failed, 400},
      {"both framings", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", State::Failed,
       400},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", State::Failed, 400},
      {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::Failed, 400},
      {"a length with a tail", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", State::Failed, 400},
      {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", State::Failed, 501},
      {"a chunk size past 64 bits", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffffff\r\n",
       State::Failed, 400},
      {"a chunk without its line end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX", State::Failed,
       400},

      {"a length past the limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", State::Failed, 413, "", "", true,
       small},
      {"chunks past the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\n",
       State::Failed, 413, "", "", true, small},
      {"chunks up to the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n", State::Complete, 0,
       "abcdefghij", "", true, small},
      {"a head past the limit", "GET / HTTP/1.1\r\nA: " + std::string(200, 'a') + "\r\n\r\n", State::Failed, 431, "",
       "", true, small},
      {"a head that never ends", "GET / HTTP/1.1\r\n" + std::string(200, 'a'), State::Failed, 431, "", "", true, small},
      {"too many fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", State::Failed, 431, "", "",
       true, small},
      {"a trailer past the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(200, 't') + "\r\n\r\n",
       State::Failed, 431, "", "", true, small},
  };
  for (const auto& c : cases) {
    // Pieces of one and three bytes split line ends, field names and chunk sizes in places where a
    // whole delivery never does.
    for (std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{3}}) {
      // A piece of 0, which an empty input would give, must become 1, since ReadInPieces advances
      // by the piece size.
      auto result = ReadInPieces(c.input, std::max<std::size_t>(piece, 1), c.limits);
      auto where = c.what + " (pieces of " + std::to_string(piece) + ")";
      EXPECT_EQ(result.state, c.state) << where;
      if (c.state == State::Failed) {
        EXPECT_EQ(result.status, c.status) << where;
      }
      // For a request that failed or is still incomplete, only the state, and the status on
      // failure, are held to a value.
      if (c.state != State::Complete) continue;
      EXPECT_EQ(result.request.body, c.body) << where;
      EXPECT_EQ(result.rest, c.rest) << where;
      EXPECT_EQ(result.request.keepAlive, c.keepAlive) << where;
    }
  }
}

// One Read stops at the end of the head even though the body is already in the buffer, so a caller
// can look at the method, target and fields before taking any of the body.
TEST(RequestReader, GivesTheHeadBeforeAnyByteOfTheBody) {
  RequestReader reader;
  std::string input = "POST /bridge/call?x HTTP/1.1\r\nX-Bridge-Token: t\r\nContent-Length: 4\r\n\r\nbody";
  auto used = reader.Read(input);
  EXPECT_EQ(reader.state(), State::Body);
  EXPECT_EQ(input.substr(used), "body");
  EXPECT_EQ(reader.request().method, "POST");
  EXPECT_EQ(reader.request().target, "/bridge/call?x");
  // The field was sent as X-Bridge-Token, so the lookup must not depend on the case of the name.
  EXPECT_EQ(reader.request().Header("x-bridge-token"), "t");
  // hasBody is known from the head alone, while body is still empty.
  EXPECT_TRUE(reader.request().hasBody);
  EXPECT_EQ(reader.request().body, "");
  // Only the bytes not yet taken are passed again; passing the whole input would feed the head in
  // as body.
  reader.Read(input.substr(used));
  EXPECT_EQ(reader.state(), State::Complete);
  EXPECT_EQ(reader.request().body, "body");
}

TEST(Serialize, WritesTheStatusLengthAndConnectionAndNothingElse) {
  Response response{200, "application/json", {{"Cache-Control", "no-store"}}, "{}"};
  // Connection is written only where the choice differs from the version's default: close for
  // HTTP/1.1, keep-alive for HTTP/1.0. The status line says HTTP/1.1 in both cases. With head set
  // the body is dropped, but Content-Length still gives its size, 2.
  struct Case {
    bool keepAlive, http10, head;
    std::string wire;
  } cases[] = {
      {true, false, false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nCache-Control: "
       "no-store\r\n\r\n{}"},
      {false, false, false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n"
       "Cache-Control: no-store\r\n\r\n{}"},
      {true, true, false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: keep-alive\r\n"
       "Cache-Control: no-store\r\n\r\n{}"},
      {true, false, true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nCache-Control: "
       "no-store\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Serialize(response, c.keepAlive, c.http10, c.head), c.wire);
}

}  // namespace
}  // namespace orv::webhost::http
