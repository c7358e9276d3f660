// The console's host helper for the NAS's shares: the TCP probe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app.h"
#include "loopback_server.h"
#include "test_support.h"

namespace orv::app {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ProbeTcp, TimesAConnectionOrSaysWhyThereWasNone) {
  App app;
  test::RawServer listening("");
  const int open = listening.port();
  int closed;
  {
    test::RawServer gone("");
    closed = gone.port();
  }
  auto took = app.ProbeTcp("127.0.0.1", open, 2000);
  ASSERT_TRUE(took) << took.error();
  EXPECT_GE(*took, 0);
  EXPECT_LT(*took, 2000);

  struct Case {
    std::string host;
    int port, timeout;
    std::string error;  // its start
  } cases[] = {
      {"127.0.0.1", closed, 2000, "connect 127.0.0.1:" + std::to_string(closed) + ": "},
      {"localhost", open, 2000, "ProbeTcp: not an IP address: \"localhost\""},
      {"nas.example", 445, 2000, "ProbeTcp: not an IP address: \"nas.example\""},
      {"", 445, 2000, "ProbeTcp: not an IP address: \"\""},
      {"127.0.0.1 ", open, 2000, "ProbeTcp: not an IP address"},
      // The system would read only up to the NUL, and probe another address than the one shown.
      {std::string("127.0.0.1\0anything", 18), open, 2000, "ProbeTcp: the address holds a NUL character"},
      {"127.0.0.1", 0, 2000, "ProbeTcp: port out of range: 0"},
      {"127.0.0.1", 65536, 2000, "ProbeTcp: port out of range: 65536"},
      {"127.0.0.1", open, 0, "ProbeTcp: time-out out of range (1 to 60000 ms): 0"},
      {"127.0.0.1", open, 60001, "ProbeTcp: time-out out of range (1 to 60000 ms): 60001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    auto result = app.ProbeTcp(c.host, c.port, c.timeout);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(c.error));
  }
}

#ifndef _WIN32
// A loopback port that never answers a connection request: its listener's accept queue is full, so
// new requests are dropped. Found by probing with `app` until one probe times out after 300 ms.
class NeverAnsweringPort {
 public:
  explicit NeverAnsweringPort(const App& app) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    ::listen(listener_, 0);
    socklen_t length = sizeof address_;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length);
    port_ = ntohs(address_.sin_port);
    // Fill the queue: connections that complete are queued, the first that does not is the probe's fate.
    for (int i = 0; i < 16; ++i) {
      lastProbe_ = app.ProbeTcp("127.0.0.1", port_, 300);
      if (!lastProbe_) break;
      // Non-blocking: a filler that finds the queue full must not wait out the SYN retries itself.
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
      fillers_.push_back(filler);
    }
  }
  ~NeverAnsweringPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }
  // The probe that found the queue full.
  const std::expected<std::int32_t, std::string>& lastProbe() const { return lastProbe_; }

 private:
  int listener_ = -1, port_ = 0;
  sockaddr_in address_{};
  std::vector<int> fillers_;
  std::expected<std::int32_t, std::string> lastProbe_;
};

TEST(ProbeTcp, GivesUpAtItsTimeLimit) {
  App app;
  NeverAnsweringPort silent(app);
  ASSERT_FALSE(silent.lastProbe());
  EXPECT_EQ(silent.lastProbe().error(),
            "connect 127.0.0.1:" + std::to_string(silent.port()) + ": timed out after 300 ms");
}

TEST(ProbeTcp, AClosingProgramCutsAWaitingProbeShort) {
  App app;
  NeverAnsweringPort silent(app);
  ASSERT_FALSE(silent.lastProbe());
  auto probe = std::async(std::launch::async, [&] { return app.ProbeTcp("127.0.0.1", silent.port(), 60000); });
  // Whether the probe is already waiting or not yet started, it must end with an error.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  app.Close();
  ASSERT_EQ(probe.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the probe held the program";
  const auto result = probe.get();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), AnyOf(HasSubstr(": cancelled"), HasSubstr("the program is closing")));
  auto later = app.ProbeTcp("127.0.0.1", silent.port(), 60000);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "ProbeTcp: the program is closing");
}
#endif

}  // namespace
}  // namespace orv::app
