// The console's host helpers: the TCP probe of the NAS's shares and the diagnostics file, which must
// never carry a secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "app.h"
#include "diagnostics.h"
#include "loopback_server.h"
#include "nebula.h"
#include "nebula_pki.h"
#include "test_support.h"
#include "utf8_path.h"
#include "yaml_fixtures.h"

namespace orv::app {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The base64 lines between a PEM block's BEGIN and END lines.
std::vector<std::string> BodyLines(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && !line.starts_with("-----")) lines.push_back(line);
  return lines;
}

TEST(SaveDiagnostics, WritesEverythingButTheSecrets) {
  const auto& pki = test::NebulaPki::Get();
  ASSERT_TRUE(pki.ok);
  test::TempDir home;
  const fs::path config = home / ".orvantis-vnet" / "nebula.yml";
  fs::create_directories(config.parent_path());
  const std::string memberToken = "member-7f3a9c7e5b2d46801a";
  const std::string deviceToken = "device-0c1d2e3f4a5b6c7d8e";
  test::WriteFile(config, "pki:\n  ca: |\n" + test::NebulaPki::Indented(pki.ca) + "  cert: |\n" +
                              test::NebulaPki::Indented(pki.validCert) + "  key: |\n" +
                              test::NebulaPki::Indented(pki.validKey) + "sshd:\n  enabled: true\n  host_key: |\n" +
                              test::NebulaPki::Indented(pki.expiredKey) +
                              "lighthouse:\n  am_lighthouse: false\n"
                              "# a note with the member token " +
                              memberToken +
                              "\n"
                              "tun:\n  dev: orv0\n  routes:\n    - mtu: 1300\n      route: " +
                              memberToken + "\n");
  service::NebulaOptions options;
  options.readMachineId = [] { return std::expected<std::string, std::string>("machine-1"); };
  options.writeLine = [](std::string_view) {};
  service::Nebula nebula(config, options);
  nebula.SetToken(memberToken);

  std::vector<fs::path> opened;
  App app(AppOptions{[&](const fs::path& folder) -> std::expected<void, std::string> {
    opened.push_back(folder);
    return {};
  }});
  // The console's own report; a member token that slipped into it is removed as well.
  const std::string pageReport = "overlay IP: 10.42.0.1\ncheck: 检查成功 at 15:04:05\nsent " + memberToken + "\n";
  auto saved = app.SaveDiagnostics(nebula, pageReport);
  ASSERT_TRUE(saved) << saved.error();

  const fs::path file = platform::PathFromUtf8(*saved);
  EXPECT_EQ(file.parent_path(), config.parent_path());
  // diagnostics-YYYYMMDD-HHMMSS.txt (no <regex>: g++ 12 warns inside it in the sanitizer build)
  const std::string name = platform::PathToUtf8(file.filename());
  std::string shape = name;
  for (char& c : shape)
    if (c >= '0' && c <= '9') c = '9';
  EXPECT_EQ(shape, "diagnostics-99999999-999999.txt") << name;
  EXPECT_EQ(opened, std::vector<fs::path>{config.parent_path()});
  const std::string text = test::ReadFile(file);

  for (const auto& line : BodyLines(pki.validKey)) EXPECT_THAT(text, Not(HasSubstr(line)));
  for (const auto& line : BodyLines(pki.expiredKey)) EXPECT_THAT(text, Not(HasSubstr(line)));
  EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(text, Not(HasSubstr(memberToken)));
  EXPECT_THAT(text, Not(HasSubstr(deviceToken)));
  // What support needs is there.
  for (const std::string& expected :
       {std::string("version: 1.0.3"), std::string("system: "), std::string("local time: "),
        std::string("status: 0 (not running)"), std::string("last run ended: none"), std::string("\"Name\": \"pc\""),
        std::string("overlay IP: 10.42.0.1"), std::string("检查成功"), std::string("am_lighthouse: false"),
        std::string("key: \"[removed]\""), std::string("host_key: \"[removed]\""),
        std::string("BEGIN NEBULA CERTIFICATE")})
    EXPECT_THAT(text, HasSubstr(expected));
}

TEST(SaveDiagnostics, AMissingConfigurationIsSaidAndTheFileStillWritten) {
  test::TempDir home;
  const fs::path config = home / "配置 dir" / "nebula.yml";
  service::NebulaOptions options;
  options.writeLine = [](std::string_view) {};
  service::Nebula nebula(config, options);
  App app(AppOptions{[](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no file manager"));
  }});
  auto saved = app.SaveDiagnostics(nebula, std::string(70 * 1024, 'r'));
  ASSERT_TRUE(saved) << saved.error();
  const std::string text = test::ReadFile(platform::PathFromUtf8(*saved));
  EXPECT_THAT(text, HasSubstr("== nebula.yml, secrets removed ==\n(cannot read "));
  EXPECT_THAT(text, HasSubstr("(cut at 64 KiB)"));
  EXPECT_THAT(text, Not(HasSubstr(std::string(64 * 1024 + 1, 'r'))));
}

TEST(SaveDiagnostics, AHostileConfigurationIsLeftOutAndEveryExportIsAFileOfItsOwn) {
  test::TempDir home;
  const fs::path config = home / ".orvantis-vnet" / "nebula.yml";
  fs::create_directories(config.parent_path());
  // 33 bytes whose walk would never end, then a password that must not be shown anyway.
  test::WriteFile(config, "loop: &a [*a, *a]\npassword: hunter2\n");
  service::NebulaOptions options;
  options.writeLine = [](std::string_view) {};
  service::Nebula nebula(config, options);
  App app(AppOptions{[](const fs::path&) -> std::expected<void, std::string> { return {}; }});

  auto cert = nebula.GetCert();
  ASSERT_FALSE(cert);
  EXPECT_THAT(cert.error(), HasSubstr("an alias refers to a node that contains it"));

  std::vector<std::string> saved;
  for (const std::string report : {"first report", "second report", "third report"}) {
    auto path = app.SaveDiagnostics(nebula, report);
    ASSERT_TRUE(path) << path.error();
    saved.push_back(*path);
  }
  // Within one second the names differ by a number; each file keeps its own report.
  for (std::size_t i = 0; i < saved.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(saved[i], saved[j]);
    const std::string text = test::ReadFile(platform::PathFromUtf8(saved[i]));
    EXPECT_THAT(text, HasSubstr(std::vector<std::string>{"first", "second", "third"}[i] + " report"));
    EXPECT_THAT(text, HasSubstr("== nebula.yml, secrets removed ==\n(left out: an alias refers to a node"));
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  }
}

TEST(RenderDiagnostics, KeyBlocksGoFromEveryPart) {
  const std::string block =
      "-----BEGIN NEBULA X25519 PRIVATE KEY-----\nAAAAsecretbody\n-----END NEBULA X25519 PRIVATE KEY-----";
  service::DiagnosticsReport report;
  // The agent printed a key, one line at a time; the page's report holds one in other letter case.
  report.agentLines = {"level=info msg=\"loading\"", "-----BEGIN NEBULA X25519 PRIVATE KEY-----", "AAAAagentline",
                       "-----END NEBULA X25519 PRIVATE KEY-----", "level=info msg=\"after\""};
  report.pageReport = "check: ok\n----- begin private key -----\nAAAApagereport\n-----end private key-----\nafter";
  report.certificate = "(cannot read it: " + block + ")";
  report.config = "pki:\n  cert: public\n";
  const std::string text = service::RenderDiagnostics(report, {});
  for (const auto* gone : {"AAAAsecretbody", "AAAAagentline", "AAAApagereport"})
    EXPECT_THAT(text, Not(HasSubstr(gone)));
  for (const auto* kept : {"msg=\"loading\"", "msg=\"after\"", "check: ok", "\nafter\n", "cert: public"})
    EXPECT_THAT(text, HasSubstr(kept));
}

TEST(RemovePrivateKeyBlocks, TakesEveryKeyBlockAndNothingElse) {
  struct Case {
    const char* name;
    std::string text, expected;
  } cases[] = {
      {"none", "-----BEGIN NEBULA CERTIFICATE-----\nAAAA\n-----END NEBULA CERTIFICATE-----\n",
       "-----BEGIN NEBULA CERTIFICATE-----\nAAAA\n-----END NEBULA CERTIFICATE-----\n"},
      {"one", "a\n-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\nb", "a\n[removed]\nb"},
      {"two, other case and blanks",
       "-----begin openssh private key-----\nA\n-----end openssh private key-----|---- -BEGIN PRIVATE KEY-----x",
       "[removed]|---- -BEGIN PRIVATE KEY-----x"},
      {"blanks inside", "x----- BEGIN  ENCRYPTED PRIVATE  KEY -----\nAAAA\n----- END ENCRYPTED PRIVATE KEY -----y",
       "x[removed]y"},
      {"no end line", "a\n-----BEGIN EC PRIVATE KEY-----\nAAAA\nmore", "a\n[removed]"},
      {"dashes only", "----------\n---", "----------\n---"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::RemovePrivateKeyBlocks(c.text), c.expected);
  }
}

TEST(RedactConfig, RemovesKeysAndSecretsWhereverTheyStand) {
  const std::string pem =
      "-----BEGIN NEBULA X25519 PRIVATE KEY-----\nAAAAsecretbody\n-----END NEBULA X25519 PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> kept, gone;
  } cases[] = {
      {"pki.key",
       "pki:\n  cert: public\n  key: AAAAsecretbody\n",
       {"cert: public", "key: \"[removed]\""},
       {"AAAAsecretbody"}},
      {"a private key under any name",
       "extra:\n  blob: |\n" + test::NebulaPki::Indented(pem),
       {"blob: \"[removed]\""},
       {"AAAAsecretbody"}},
      {"a private key in a list",
       "lines:\n  - |\n" + test::NebulaPki::Indented(pem, "    ") + "  - ssh-ed25519 AAAApublic\n",
       {"ssh-ed25519 AAAApublic"},
       {"AAAAsecretbody"}},
      {"password, token and secret fields",
       "relay:\n  password: hunter2\n  api_token: t0k3n\n  client_secret: s3cr3t\n",
       {"relay:"},
       {"hunter2", "t0k3n", "s3cr3t"}},
      {"not YAML", "pki: [\n  key: AAAAsecretbody\n", {"(left out: not a YAML document"}, {"AAAAsecretbody"}},
      // Names in any spelling: case, separators and other words for the same thing.
      {"names in other spellings",
       "a:\n  ApiKey: s1\n  accessKey: s2\n  passphrase: s3\n  pwd: s4\n  passwd: s5\n  credentials: s6\n"
       "  auth: s7\n  keyfile: s8\n  hostkey: s9\n  host_key_data: s10\n  Pass-Word: s11\n  pki.key: s12\n"
       "  listen: 0.0.0.0\n",
       {"listen: 0.0.0.0"},
       {"s1\n", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12"}},
      {"a whole list or mapping under a secret name",
       "psks:\n  - first-psk-value\n  - second-psk-value\nauth:\n  user: admin\n  code: 1234\n",
       {"psks: \"[removed]\"", "auth: \"[removed]\""},
       {"first-psk-value", "second-psk-value", "admin", "1234"}},
      {"a mapping as a key",
       "? {password: hunter2}\n: value-of-it\nkept: yes\n",
       {"kept: yes"},
       {"hunter2", "value-of-it"}},
      {"a key block in other letter case and spacing",
       "note: |\n  ----- begin  Nebula X25519 private KEY -----\n  AAAAsecretbody\n  -----END NEBULA X25519 PRIVATE "
       "KEY-----\n",
       {"note:"},
       {"AAAAsecretbody"}},
      // Aliases are followed within the reader's budget; a document past it is left out whole.
      {"an alias to a secret", "x: &s hunter2\nrelay:\n  password: *s\n", {"relay:"}, {"hunter2"}},
      {"an alias to the node that holds it",
       "loop: &a [*a, *a]\npassword: hunter2\n",
       {"(left out: an alias refers to a node that contains it"},
       {"hunter2"}},
      {"nested aliases", test::BillionLaughs(), {"(left out: the document, aliases expanded, has more than"}, {"lol"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string redacted = service::RedactConfig(c.yaml);
    for (const auto& kept : c.kept) EXPECT_THAT(redacted, HasSubstr(kept));
    for (const auto& gone : c.gone) EXPECT_THAT(redacted, Not(HasSubstr(gone)));
  }
}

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
