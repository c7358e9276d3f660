// Certificates made by the real nebula-cert, read back by our reader and compared field by field with
// what nebula-cert itself prints.
#include <gtest/gtest.h>

#include "cert_fixtures.h"
#include "certificate.h"
#include "encoding.h"
#include "pem.h"
#include "posix_fixtures.h"

namespace orv::service {
namespace {

using nlohmann::json;

// Runs nebula-cert once for the whole suite, and the tests share the files in dir_. The three
// certificates must stay as signed because other tests read them again: WrongSignatureIsNotChecked
// alters a copy in memory.
class NebulaCertTool : public ::testing::Test {
 protected:
  // One network: a CA that limits groups, addresses and subnets, a PC with groups and subnets, and a
  // NAS with neither.
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::RunCommand("command -v nebula-cert")) << "nebula-cert must be on PATH (scripts/setup.sh)";
    dir_ = new test::TempDir;
    const std::string d = dir_->path().string();
    const std::string commands[] = {
        "nebula-cert ca -name 'Orvantis Test CA' -duration 2h -groups admins,clients,nas -ips 10.1.0.0/16"
        " -subnets 192.168.0.0/16,10.9.0.0/16 -out-crt " +
            d + "/ca.crt -out-key " + d + "/ca.key",
        "nebula-cert sign -ca-crt " + d + "/ca.crt -ca-key " + d +
            "/ca.key -name laptop -ip 10.1.0.5/16"
            " -groups clients,admins -subnets 192.168.1.0/24,10.9.3.0/24 -duration 1h -out-crt " +
            d + "/laptop.crt -out-key " + d + "/laptop.key",
        "nebula-cert sign -ca-crt " + d + "/ca.crt -ca-key " + d +
            "/ca.key -name nas -ip 10.1.200.7/24"
            " -out-crt " +
            d + "/nas.crt -out-key " + d + "/nas.key",
    };
    // RunCommand's result is true for exit status 0 even when the output is empty. The redirect
    // sends the tool's messages into the pipe instead of the test's own error output.
    for (const auto& command : commands) ASSERT_TRUE(test::RunCommand(command + " 2>&1")) << command;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::filesystem::path File(std::string_view name) { return *dir_ / name; }

  // nebula-cert's own reading of a certificate, with times in `zone`.
  static json Printed(std::string_view name, const char* zone) {
    // TZ is set for the child process alone; ScopedTimeZone switches this process.
    auto out = test::RunCommand(std::string("TZ=") + zone + " nebula-cert print -json -path " + File(name).string());
    EXPECT_TRUE(out) << name;
    // The failure is already recorded above; the empty object keeps json::parse from throwing on
    // missing output.
    return json::parse(out.value_or("{}"));
  }

  static test::TempDir* dir_;
};

test::TempDir* NebulaCertTool::dir_ = nullptr;

TEST_F(NebulaCertTool, EveryFieldMatchesNebulaCertPrint) {
  // Times are compared as text, so the same instant must be written in each zone's local time. New
  // York's offset also changes with the date.
  for (const char* zone : {"UTC", "Asia/Shanghai", "America/New_York"}) {
    for (const char* name : {"ca.crt", "laptop.crt", "nas.crt"}) {
      SCOPED_TRACE(std::string(name) + " in " + zone);
      const json printed = Printed(name, zone)["details"];
      auto cert = ParseCertificatePem(test::ReadFile(File(name)));
      ASSERT_TRUE(cert) << cert.error();
      // Must be in place before ToJson writes the times. The destructor restores the old zone
      // after each round, also when an ASSERT returns early.
      test::ScopedTimeZone tz(zone);
      auto ours = ToJson(*cert);
      ASSERT_TRUE(ours) << ours.error();

      EXPECT_EQ((*ours)["Name"], printed["name"]);
      EXPECT_EQ((*ours)["Ips"], printed["ips"]);
      // JSON null and [] are unequal, so for nas.crt, signed without subnets or groups, both sides
      // must also write a missing list alike.
      EXPECT_EQ((*ours)["Subnets"], printed["subnets"]);
      EXPECT_EQ((*ours)["Groups"], printed["groups"]);
      EXPECT_EQ((*ours)["NotBefore"], printed["notBefore"]);
      EXPECT_EQ((*ours)["NotAfter"], printed["notAfter"]);
      EXPECT_EQ(encoding::Hex(cert->PublicKey), printed["publicKey"]);
      EXPECT_EQ((*ours)["IsCA"], printed["isCa"]);
      EXPECT_EQ((*ours)["Issuer"], printed["issuer"]);
    }
  }
  // The hosts' issuer is the CA's fingerprint.
  auto laptop = ParseCertificatePem(test::ReadFile(File("laptop.crt")));
  ASSERT_TRUE(laptop);
  EXPECT_EQ(laptop->Issuer, Printed("ca.crt", "UTC")["fingerprint"]);
  EXPECT_EQ(laptop->Ips, (std::vector<std::string>{"10.1.0.5/16"}));
  EXPECT_EQ(laptop->Groups, (std::vector<std::string>{"clients", "admins"}));
  // The laptop was signed for one hour during set-up, so two hours from now is past its end.
  EXPECT_TRUE(IsOutsideValidity(*laptop, std::chrono::system_clock::now() + std::chrono::hours(2)));
  EXPECT_FALSE(IsOutsideValidity(*laptop, std::chrono::system_clock::now()));
}

TEST_F(NebulaCertTool, ReadFromARealisticAgentConfiguration) {
  const auto config = File("nebula.yml");
  test::WriteFile(config, test::AgentConfig(test::ReadFile(File("laptop.crt")), test::ReadFile(File("ca.crt"))));
  auto fromFile = ReadCertificateFile(config);
  ASSERT_TRUE(fromFile) << fromFile.error();
  auto direct = ParseCertificatePem(test::ReadFile(File("laptop.crt")));
  ASSERT_TRUE(direct);
  EXPECT_EQ(ToJson(*fromFile), ToJson(*direct));
  EXPECT_EQ(fromFile->Name, "laptop");  // not the CA, which comes first in the file
}

TEST_F(NebulaCertTool, WrongSignatureIsNotChecked) {
  const std::string pem = test::ReadFile(File("nas.crt"));
  auto block = pem::DecodeFirstBlock(pem);
  ASSERT_TRUE(block);
  // The signature is the message's last field: spoil its last byte.
  block->bytes.back() ^= 0xff;
  // Wrapped as PEM again so that the changed bytes take the same path as an untouched certificate.
  auto cert = ParseCertificatePem(test::NebulaPem(block->bytes));
  ASSERT_TRUE(cert) << cert.error();
  EXPECT_EQ(cert->Name, "nas");
}

}  // namespace
}  // namespace orv::service
