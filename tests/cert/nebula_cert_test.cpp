// GetCert and IsExpired as methods of the controller: the file is read at each call, failures are
// written as one line, and the validity test uses the current time.
#include <gtest/gtest.h>

#include <mutex>

#include "cert_fixtures.h"
#include "nebula.h"

namespace orv::service {
namespace {

using test::Bytes;
using test::ProtoWriter;

class NebulaCert : public ::testing::Test {
 protected:
  NebulaCert() : config_(dir_ / "nebula.yml"), nebula_(config_, CollectingLines()) {}

  // Options that keep the controller's lines for the test instead of printing them.
  NebulaOptions CollectingLines() {
    NebulaOptions options;
    options.writeLine = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    return options;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // A configuration whose certificate is valid from `notBefore` to `notAfter`, counted from now.
  void WriteCertificate(std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch();
    ProtoWriter details;
    details.String(1, "laptop")
        .Packed(2, {test::Ip(10, 1, 0, 5), test::Ip(255, 255, 0, 0)})
        .Varint(5, static_cast<std::uint64_t>((now + notBefore).count()))
        .Varint(6, static_cast<std::uint64_t>((now + notAfter).count()))
        .Bytes(7, Bytes(32, 3));
    test::WriteFile(config_, test::AgentConfig(test::NebulaPem(test::CertificateWith(details).bytes())));
  }

  test::TempDir dir_;
  std::filesystem::path config_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  Nebula nebula_;
};

TEST_F(NebulaCert, NoConfigurationYet) {
  auto cert = nebula_.GetCert();
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error(), "open " + config_.string() + ": No such file or directory");
  EXPECT_FALSE(nebula_.IsExpired());
  // Each failure is written once as a line of its own.
  EXPECT_EQ(Lines(), (std::vector<std::string>{cert.error(), cert.error()}));
}

TEST_F(NebulaCert, ReadsTheFileAfreshAtEachCall) {
  WriteCertificate(std::chrono::hours(-1), std::chrono::hours(1));
  auto cert = nebula_.GetCert();
  ASSERT_TRUE(cert) << cert.error();
  EXPECT_EQ(cert->Ips.at(0), "10.1.0.5/16");
  EXPECT_FALSE(nebula_.IsExpired());

  test::WriteFile(config_, "pki:\n  cert: \"\"\n");  // a later download replaced the file
  cert = nebula_.GetCert();
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error(), "input did not contain a valid PEM encoded block");
  EXPECT_FALSE(nebula_.IsExpired());  // unreadable counts as not expired
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(NebulaCert, ExpiredAndNotYetValid) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    std::chrono::seconds notBefore, notAfter;
    bool expired;
  } cases[] = {
      {"NotAfter a second ago", -3600s, -1s, true},
      {"NotBefore in a minute", 60s, 3600s, true},
      {"valid for another hour", -3600s, 3600s, false},
  };
  for (const auto& c : cases) {
    WriteCertificate(c.notBefore, c.notAfter);
    EXPECT_EQ(nebula_.IsExpired(), c.expired) << c.name;
  }
  EXPECT_TRUE(Lines().empty());
}

TEST_F(NebulaCert, FailureIsWrittenAsOneLine) {
  // A path may hold a line break; the written line must not.
  const auto folder = dir_ / "two\nlines";
  std::filesystem::create_directory(folder);
  Nebula nebula(folder / "nebula.yml", CollectingLines());
  ASSERT_FALSE(nebula.GetCert());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].find('\n'), std::string::npos);
  EXPECT_NE(Lines()[0].find("two lines"), std::string::npos);
}

}  // namespace
}  // namespace orv::service
