// The diagnostics file a user sends to support: everything support needs, never a secret, each export
// a file of its own. The same tests run under wine against the Windows platform layer.
#include "diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "nebula.h"
#include "nebula_pki.h"
#include "test_support.h"
#include "utf8_path.h"
#include "yaml_fixtures.h"

namespace orv::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The base64 lines between a PEM block's BEGIN and END lines.
std::vector<std::string> BodyLines(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && !line.starts_with("-----")) lines.push_back(line);
  return lines;
}

TEST(WriteDiagnostics, WritesEverythingButTheSecrets) {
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
  NebulaOptions options;
  options.readMachineId = [] { return std::expected<std::string, std::string>("machine-1"); };
  options.writeLine = [](std::string_view) {};
  Nebula nebula(config, options);
  nebula.SetToken(memberToken);

  std::vector<fs::path> opened;
  const OpenFolderFn openFolder = [&](const fs::path& folder) -> std::expected<void, std::string> {
    opened.push_back(folder);
    return {};
  };
  // The console's own report; a member token that slipped into it is removed as well.
  const std::string pageReport = "overlay IP: 10.42.0.1\ncheck: 检查成功 at 15:04:05\nsent " + memberToken + "\n";
  auto saved = WriteDiagnostics(nebula, pageReport, {"eth0: 192.168.1.5 (0a:1b:c2:00:ff:7e)"}, openFolder);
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
  EXPECT_THAT(text, HasSubstr("== network adapters ==\neth0: 192.168.1.5 (0a:1b:c2:00:ff:7e)\n"));
}

TEST(WriteDiagnostics, AMissingConfigurationIsSaidAndTheFileStillWritten) {
  test::TempDir home;
  const fs::path config = home / "配置 dir" / "nebula.yml";
  NebulaOptions options;
  options.writeLine = [](std::string_view) {};
  Nebula nebula(config, options);
  const OpenFolderFn noFileManager = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no file manager"));
  };
  auto saved = WriteDiagnostics(nebula, std::string(70 * 1024, 'r'), {}, noFileManager);
  ASSERT_TRUE(saved) << saved.error();
  const std::string text = test::ReadFile(platform::PathFromUtf8(*saved));
  EXPECT_THAT(text, HasSubstr("== nebula.yml, secrets removed ==\n(cannot read "));
  EXPECT_THAT(text, HasSubstr("(cut at 64 KiB)"));
  EXPECT_THAT(text, Not(HasSubstr(std::string(64 * 1024 + 1, 'r'))));
}

TEST(WriteDiagnostics, AHostileConfigurationIsLeftOutAndEveryExportIsAFileOfItsOwn) {
  test::TempDir home;
  const fs::path config = home / ".orvantis-vnet" / "nebula.yml";
  fs::create_directories(config.parent_path());
  // 33 bytes whose walk would never end, then a password that must not be shown anyway.
  test::WriteFile(config, "loop: &a [*a, *a]\npassword: hunter2\n");
  NebulaOptions options;
  options.writeLine = [](std::string_view) {};
  Nebula nebula(config, options);
  const OpenFolderFn openFolder = [](const fs::path&) -> std::expected<void, std::string> { return {}; };

  auto cert = nebula.GetCert();
  ASSERT_FALSE(cert);
  EXPECT_THAT(cert.error(), HasSubstr("an alias refers to a node that contains it"));

  std::vector<std::string> saved;
  for (const std::string report : {"first report", "second report", "third report"}) {
    auto path = WriteDiagnostics(nebula, report, {}, openFolder);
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
  DiagnosticsReport report;
  // The agent printed a key, one line at a time; the page's report holds one in other letter case.
  report.agentLines = {"level=info msg=\"loading\"", "-----BEGIN NEBULA X25519 PRIVATE KEY-----", "AAAAagentline",
                       "-----END NEBULA X25519 PRIVATE KEY-----", "level=info msg=\"after\""};
  report.pageReport = "check: ok\n----- begin private key -----\nAAAApagereport\n-----end private key-----\nafter";
  report.certificate = "(cannot read it: " + block + ")";
  report.config = "pki:\n  cert: public\n";
  const std::string text = RenderDiagnostics(report, {});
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
    EXPECT_EQ(RemovePrivateKeyBlocks(c.text), c.expected);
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
    const std::string redacted = RedactConfig(c.yaml);
    for (const auto& kept : c.kept) EXPECT_THAT(redacted, HasSubstr(kept));
    for (const auto& gone : c.gone) EXPECT_THAT(redacted, Not(HasSubstr(gone)));
  }
}

}  // namespace
}  // namespace orv::service
