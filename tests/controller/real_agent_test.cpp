// The real overlay agent (Debian's nebula) under the controller, with certificates from nebula-cert.
// It runs in a network namespace of its own, so its tun device and sockets never touch this
// machine's network. Whether it may make a tun device there depends on the machine: the test accepts
// both outcomes as long as the controller reports the one that happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include "nebula.h"
#include "nebula_pki.h"
#include "test_support.h"

namespace orv::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RealAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wrapper_ = dir_ / "nebula-in-netns";
    // exec keeps the pid: the controller's kill reaches nebula itself.
    test::WriteFile(wrapper_, std::string("#!/bin/sh\nexec unshare --net ") + NEBULA_AGENT + " \"$@\"\n");
    std::filesystem::permissions(wrapper_, std::filesystem::perms::owner_all);
  }

  void WriteConfig(const std::string& cert, const std::string& key) {
    const auto& pki = test::NebulaPki::Get();
    test::WriteFile(config_, "pki:\n  ca: |\n" + test::NebulaPki::Indented(pki.ca) + "  cert: |\n" +
                                 test::NebulaPki::Indented(cert) + "  key: |\n" + test::NebulaPki::Indented(key) +
                                 "static_host_map: {}\n"
                                 "lighthouse:\n  am_lighthouse: false\n"
                                 "listen:\n  host: 0.0.0.0\n  port: 0\n"
                                 "tun:\n  dev: orvtest1\n"
                                 "firewall:\n  outbound:\n    - port: any\n      proto: any\n      host: any\n"
                                 "  inbound: []\n");
  }

  NebulaOptions Options() {
    NebulaOptions options;
    options.agent = wrapper_;
    options.goRunWait = 0ms;
    options.writeLine = log_.Sink();
    return options;
  }

  void PrintLines(const char* title) {
    std::cout << "--- " << title << "\n";
    for (const auto& line : log_.Lines()) std::cout << line << "\n";
  }

  test::TempDir dir_;
  std::filesystem::path wrapper_;
  std::filesystem::path config_ = dir_ / "nebula.yml";
  test::LineLog log_;
};

TEST_F(RealAgentTest, RunsUntilStoppedOrReportsWhyItCouldNot) {
  ASSERT_TRUE(test::NebulaPki::Get().ok);
  WriteConfig(test::NebulaPki::Get().validCert, test::NebulaPki::Get().validKey);
  Nebula nebula(config_, Options());
  nebula.GoRun();
  bool active = false, exited = false;
  ASSERT_TRUE(test::Eventually(
      [&] {
        for (const auto& line : log_.Lines()) {
          active = active || line.find("Nebula interface is active") != std::string::npos;
          exited = exited || line.starts_with("nebula exited ");
        }
        return active || exited;
      },
      15s));
  if (active) {
    EXPECT_EQ(nebula.Status(), 1);
    nebula.Stop();
    EXPECT_TRUE(log_.WaitFor("stop kill <nil>"));
    EXPECT_TRUE(log_.WaitFor("nebula exited signal: killed"));
    EXPECT_TRUE(log_.WaitFor("run end"));
  } else {
    // No rights for a tun device (or no namespace): the agent's own reason, then its exit status.
    EXPECT_TRUE(log_.WaitFor("run end"));
    EXPECT_THAT(log_.Lines(), Contains(StartsWith("nebula exited exit status ")));
  }
  EXPECT_TRUE(test::Eventually([&] { return nebula.Status() == 0; }));
  PrintLines(active ? "the real agent ran and was stopped" : "the real agent could not run");
}

TEST_F(RealAgentTest, AnExpiredCertificateMakesTheAgentExitByItself) {
  ASSERT_TRUE(test::NebulaPki::Get().ok);
  WriteConfig(test::NebulaPki::Get().expiredCert, test::NebulaPki::Get().expiredKey);
  Nebula nebula(config_, Options());
  nebula.Run();
  EXPECT_TRUE(log_.WaitFor("run end"));
  ASSERT_TRUE(test::Eventually([&] {
    auto lines = log_.Lines();
    return std::ranges::any_of(lines, [](auto& l) { return l.starts_with("nebula exited exit status "); });
  }));
  EXPECT_EQ(nebula.Status(), 0);
  PrintLines("the real agent with an expired certificate");
}

}  // namespace
}  // namespace orv::service
