// The configuration download against a loopback stand-in of the cloud service: the request as sent,
// the status rule, and that the configuration file is replaced whole or not at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <future>

#include "download_body.h"
#include "fake_agent_path.h"
#include "gzip.h"
#include "http_client.h"
#include "loopback_server.h"
#include "nebula.h"
#include "test_support.h"
#include "yaml_fixtures.h"
#include "utf8_path.h"

namespace orv::service {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrCaseEq;

// Both the request target and the start of the transport errors are checked against this path.
constexpr char kPath[] = "/hdc/api/vnet/config/client";
// No reply in these tests equals this text, so finding it in the file afterwards shows that a
// failed download left the file alone.
constexpr char kOldConfig[] = "pki:\n  cert: old\n";

class DownloadTest : public ::testing::Test {
 protected:
  // The machine identity is fixed, so a request body can be compared to the letter. Tests that
  // need other time limits change the returned copy before they build a Nebula from it.
  NebulaOptions Options(const std::string& origin) {
    NebulaOptions options;
    options.cloudOrigin = origin;
    options.agent = test::FakeAgent();
    options.readMachineId = [] { return std::expected<std::string, std::string>("3d1219c7-machine"); };
    options.writeLine = [](std::string_view) {};
    return options;
  }
  // Start runs before the object is handed out, so a download from it does not have to wait for
  // the identity. Tests about that wait, or with other options or another path, build their own
  // Nebula.
  std::unique_ptr<Nebula> Started(const std::string& origin) {
    auto nebula = std::make_unique<Nebula>(config_, Options(origin));
    nebula->Start();
    return nebula;
  }
  // Files in the configuration's folder: a failed download leaves no temporary file behind.
  int FilesInFolder() const { return test::CountEntries(config_.parent_path()); }

  // Must stay above config_: members are initialised in the order of declaration, and config_ is
  // built from this folder.
  test::TempDir dir_;
  // A home folder such as C:\Users\张伟 Li: letters outside ASCII and a blank on the way.
  std::filesystem::path config_ = dir_ / "张伟 Li" / ".orvantis-vnet" / "nebula.yml";
};

// Each row runs against a server and a Nebula of its own. A refused reply must leave three things
// true: the error has the expected start, the old text is still there, and the folder holds
// nothing but the configuration.
TEST_F(DownloadTest, OnlyStatus200WithAConfigurationReplacesTheFile) {
  const std::string notAMapping = "download failed: the reply is not a YAML mapping: ";
  const std::string unusable = "download failed: the reply is not a configuration the agent can use: ";
  struct Case {
    const char* name;
    int status;
    // A std::string, since a body may hold a NUL. The binary row passes its length, 6 + 1 + 4 + 1
    // = 12 bytes; without it the text would end at the NUL.
    std::string body;
    std::optional<std::string> error;  // none: the file holds `body`; else the error or its start
  } cases[] = {
      {"a configuration", 200, "pki:\n  cert: |\n    new\n", std::nullopt},
      {"a flow mapping", 200, "{pki: {cert: x}}", std::nullopt},
      // Whatever else a 200 reply holds, it would replace a working file with one the agent cannot read.
      {"empty", 200, "", "download failed: the reply body is empty"},
      {"plain text", 200, "Service temporarily unavailable", notAMapping},
      {"a list", 200, "- pki\n- cert\n", notAMapping},
      {"broken YAML", 200, "pki: [cert\n", notAMapping},
      {"an HTML page", 200, "<html><body>Sign in</body></html>", notAMapping},
      {"binary", 200, std::string("binary\0body\xff", 12), notAMapping},
      // A mapping, but not one the agent could run with.
      {"an empty mapping", 200, "{}", unusable},
      {"no pki", 200, "tun:\n  dev: orv0\n", unusable},
      {"pki not a mapping", 200, "pki: cert\n", unusable},
      // Small replies whose every later reading would never end, or take minutes and gigabytes.
      {"an alias inside the node it names", 200, "pki: {}\nloop: &a [*a, *a]\n",
       "download failed: the reply was refused: an alias refers to a node that contains it"},
      {"nested aliases", 200, "pki: {}\n" + test::BillionLaughs(), "download failed: the reply was refused: "},
      {"401", 401, "{\"code\":61}", "download failed: Unexpected status code 401"},
      {"500", 500, "oops", "download failed: Unexpected status code 500"},
      {"201", 201, "pki: {}", "download failed: Unexpected status code 201"},
      {"302", 302, "", "download failed: Unexpected status code 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(config_.parent_path());
    // Written again for each row, because a row that succeeds leaves its own body in the file.
    test::WriteFile(config_, kOldConfig);
    test::LoopbackServer cloud([&](const test::ReceivedRequest&, test::Reply& reply) {
      reply.status = c.status;
      // The target gives a client that follows redirects somewhere to go. Following it would send
      // a second request, which the count at the end of the loop would show.
      if (c.status == 302) reply.headers.emplace_back("Location", "/elsewhere");
      reply.SetContent(c.body, "application/x-yaml");
    });
    auto nebula = Started(cloud.origin());
    auto result = nebula->DownloadConfig("Kilnpod", "00:11:22:33:44:55");
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error(), StartsWith(*c.error));
      EXPECT_EQ(test::ReadFile(config_), kOldConfig);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(test::ReadFile(config_), c.body);
    }
    // One entry is nebula.yml itself; a temporary file left behind would make it two.
    EXPECT_EQ(FilesInFolder(), 1);
    // Exactly one request also means that an error status is not tried again.
    EXPECT_EQ(cloud.received().size(), 1u);
  }
}

TEST_F(DownloadTest, AReplyThatEndsBeforeItsFramingSaysKeepsTheOldFile) {
  // The first 20 bytes, "pki:", "  cert: |" and an indented "c", are already a valid
  // configuration. The check of the content would accept such a piece, so the framing has to
  // reveal that the rest is missing.
  const std::string whole = "pki:\n  cert: |\n    " + std::string(3000, 'c') + "\n";
  const std::string packed = test::Gzip(whole);
  // Chunk sizes are written in hexadecimal: 20 becomes "14", and the 3020 bytes of `whole` become
  // "bcc". The buffer has room for the 16 digits of a 64-bit size and the closing NUL.
  const auto hex = [](std::size_t n) {
    char text[20];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  struct Case {
    // The name also steers the test: rows whose name begins with "chunked" are skipped under Wine,
    // so a renamed row can change what runs there.
    const char* name;
    std::string reply;
  } cases[] = {
      {"short of its Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + whole.substr(0, 20)},
      {"chunked without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                             hex(20) + "\r\n" + whole.substr(0, 20) + "\r\n"},
      {"chunked, cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                          hex(whole.size()) + "\r\n" + whole.substr(0, 100)},
      {"gzip cut short of its Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) +
           "\r\nConnection: close\r\n\r\n" + packed.substr(0, packed.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine's WinHTTP takes a chunked reply cut short by the connection's end as complete, and WinHTTP
    // shows no chunk framing to its caller (Windows' own WinHTTP checks it; see the Windows suite).
    if (test::UnderWine() && std::string_view(c.name).starts_with("chunked")) continue;
    // Status line, headers and framing come from the table as they stand, which lets a row promise
    // more bytes than it delivers.
    test::RawServer cloud(c.reply);
    std::filesystem::create_directories(config_.parent_path());
    test::WriteFile(config_, kOldConfig);
    auto nebula = Started("http://127.0.0.1:" + std::to_string(cloud.port()));
    auto result = nebula->DownloadConfig("T7", "mac");
    ASSERT_FALSE(result);
    // A reply cut short is reported as a failed request, with the "Post" prefix, and not as
    // "download failed:", which marks a complete reply with the wrong status or content. The rest
    // of the text is left open.
    EXPECT_THAT(result.error(), StartsWith("Post \"http://127.0.0.1:"));
    EXPECT_EQ(test::ReadFile(config_), kOldConfig);
    EXPECT_EQ(FilesInFolder(), 1);
  }
}

TEST_F(DownloadTest, TheDecodedReplyIsCappedAtOneMebibyte) {
  // The limit itself is still allowed: 1048576 bytes are stored, 1048577 are refused. The helper
  // below puts 9 bytes before the filler and 2 after it, hence its 11; a size under 11 would wrap
  // around.
  constexpr std::size_t kCap = 1 << 20;
  // A configuration of exactly `size` bytes.
  const auto configOf = [](std::size_t size) { return "pki: {k: " + std::string(size - 11, 'x') + "}\n"; };
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    bool stored;
  } cases[] = {
      {"exactly the cap", configOf(kCap), false, true},
      {"one byte over", configOf(kCap + 1), false, false},
      {"20 MB", configOf(20u << 20), false, false},
      // About 64 KB on the wire.
      {"a gzip bomb of 64 MB", configOf(64u << 20), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(config_.parent_path());
    test::WriteFile(config_, kOldConfig);
    // The packed form of the last row is far below the cap, so a limit on the bytes received would
    // let it through. Its refusal shows that the decoded bytes are counted.
    const std::string wire = c.gzip ? test::Gzip(c.body) : c.body;
    test::LoopbackServer cloud([&](const test::ReceivedRequest&, test::Reply& reply) {
      if (c.gzip) reply.headers.emplace_back("Content-Encoding", "gzip");
      reply.SetContent(wire, "application/x-yaml");
    });
    auto nebula = Started(cloud.origin());
    auto result = nebula->DownloadConfig("T7", "mac");
    if (c.stored) {
      ASSERT_TRUE(result) << result.error();
      // Comparing sizes is enough to tell the new file from the old one, and keeps a megabyte of
      // text out of a failure message.
      EXPECT_EQ(test::ReadFile(config_).size(), c.body.size());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Post \"" + cloud.origin() + kPath + "\": the reply body is larger than 1048576 bytes");
      EXPECT_EQ(test::ReadFile(config_), kOldConfig);
    }
    EXPECT_EQ(FilesInFolder(), 1);
  }
}

// The server holds its reply back while Close is called from another thread. The order matters:
// wait until the request has arrived, close, see the download end, and let the server go on after
// that.
TEST_F(DownloadTest, CloseEndsADownloadInFlightAndNoneWritesAfterIt) {
  // Guards `release` and `arrived`. One condition variable serves both directions, so each side
  // waits with a predicate and wakes with notify_all.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false, arrived = false;
  test::LoopbackServer cloud([&](const test::ReceivedRequest&, test::Reply& reply) {
    std::unique_lock lock(mutex);
    arrived = true;
    released.notify_all();
    // The limit lets the handler end even if a failed ASSERT leaves the test before `release` is
    // set. It is longer than the 10 s the test allows the download, so its expiry cannot pass for
    // the effect of Close.
    released.wait_for(lock, 20s, [&] { return release; });
    reply.SetContent("pki: {}\n", "text/plain");
  });
  std::filesystem::create_directories(config_.parent_path());
  test::WriteFile(config_, kOldConfig);
  auto nebula = Started(cloud.origin());
  // The launch policy is needed: a deferred call would not start until get(), so the request would
  // never arrive and the wait below would fail.
  auto download = std::async(std::launch::async, [&] { return nebula->DownloadConfig("T7", "mac"); });
  {
    std::unique_lock lock(mutex);
    // Without this wait Close could come before the request is sent, and the test would cover a
    // download that never began.
    ASSERT_TRUE(released.wait_for(lock, 10s, [&] { return arrived; }));
  }
  nebula->Close();
  // The reply is still being held back here, so a finished download can only have been ended by
  // Close.
  ASSERT_EQ(download.wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  auto result = download.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Post \"" + cloud.origin() + kPath + "\": " + platform::kCancelledText);
  // A later call sends nothing.
  auto later = nebula->DownloadConfig("T7", "mac");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "the program is closing");
  // Still the one request from before Close: the later call was turned down without reaching the
  // server.
  EXPECT_EQ(cloud.received().size(), 1u);
  EXPECT_EQ(test::ReadFile(config_), kOldConfig);
}

TEST_F(DownloadTest, CreatesMissingFoldersAndKeepsTheKeyPrivate) {
  test::LoopbackServer cloud([](const test::ReceivedRequest&, test::Reply& reply) {
    reply.SetContent("pki:\n  key: secret\n", "text/plain");
  });
  auto nebula = Started(cloud.origin());
  // The path has two folders below the temporary one and nothing in this test creates them, so the
  // download has to make both.
  ASSERT_FALSE(std::filesystem::exists(config_.parent_path()));
  ASSERT_TRUE(nebula->DownloadConfig("T7", "mac"));
  EXPECT_EQ(test::ReadFile(config_), "pki:\n  key: secret\n");
#ifndef _WIN32
  // Windows has no mode bits: the file takes the access rules of the user's own profile folder.
  struct stat info {};
  ASSERT_EQ(::stat(config_.c_str(), &info), 0);
  // An exact comparison: the owner may read and write, and group and others get no access at all.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

TEST_F(DownloadTest, SendsTheExactRequest) {
  test::LoopbackServer cloud(
      [](const test::ReceivedRequest&, test::Reply& reply) { reply.SetContent("pki: {}\nok: 1\n", "text/plain"); });
  auto nebula = Started(cloud.origin());
  // The characters + / = must reach the header unchanged, without any URL encoding and without a
  // scheme such as "Bearer" in front.
  nebula->SetToken("eyJ.token+/=");
  ASSERT_TRUE(nebula->DownloadConfig("Kiln<pod>", "a&b"));
  auto requests = cloud.received();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kPath);
  // The result is optional: std::nullopt means that the header is absent, while an empty string
  // means that it was sent without a value.
  auto header = [&](const char* name) { return request.Header(name); };
  EXPECT_EQ(header("Authorization"), "eyJ.token+/=");
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Accept-Encoding"), "gzip");
  EXPECT_EQ(header("Accept"), std::nullopt);
  EXPECT_EQ(header("Cookie"), std::nullopt);
  EXPECT_EQ(header("Expect"), std::nullopt);
  // Besides the program's own, only what the HTTP stack adds by itself.
  for (const auto& [name, value] : request.headers)
    EXPECT_THAT(name,
                AnyOf(StrCaseEq("Authorization"), StrCaseEq("Content-Type"), StrCaseEq("Accept-Encoding"),
                      StrCaseEq("Host"), StrCaseEq("Content-Length"), StrCaseEq("Connection"), StrCaseEq("User-Agent")))
        << value;
  EXPECT_EQ(header("Host"), "127.0.0.1:" + std::to_string(cloud.port()));
  EXPECT_EQ(header("Content-Length"), std::to_string(request.body.size()));
  // Compared as text and not as parsed JSON, so the order of the fields and the lack of blanks
  // between them count too.
  EXPECT_EQ(request.body,
            R"({"device_type":"Kiln\u003cpod\u003e","device_id":"a\u0026b","client_id":"3d1219c7-machine"})");
}

TEST_F(DownloadTest, BeforeSetTokenAuthorizationIsSentEmpty) {
  test::LoopbackServer cloud(
      [](const test::ReceivedRequest&, test::Reply& reply) { reply.SetContent("pki: {}\nok: 1\n", "text/plain"); });
  auto nebula = Started(cloud.origin());
  ASSERT_TRUE(nebula->DownloadConfig("T7", "mac"));
  // An ASSERT, because the next checks index the first request.
  ASSERT_EQ(cloud.received().size(), 1u);
  // Present, with an empty value (WinHTTP writes the blank after the colon, curl does not).
  EXPECT_EQ(cloud.received()[0].Header("Authorization"), "");
  // Looks at the raw head as well; the line break in front ties the match to the start of a header
  // line.
  EXPECT_THAT(cloud.received()[0].head, HasSubstr("\r\nAuthorization:"));
}

TEST_F(DownloadTest, ATokenWithALineBreakIsRefusedBeforeSending) {
  test::LoopbackServer cloud(
      [](const test::ReceivedRequest&, test::Reply& reply) { reply.SetContent("pki: {}\nok: 1\n", "text/plain"); });
  auto nebula = Started(cloud.origin());
  // Sent as it is, the CR LF would end the Authorization line and turn the rest of the token into
  // a header of its own.
  nebula->SetToken("abc\r\nX-Injected: 1");
  auto result = nebula->DownloadConfig("T7", "mac");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid header field value for \"Authorization\"");
  // An empty list shows that the token is checked before the request goes out, and not by the
  // server's answer.
  EXPECT_TRUE(cloud.received().empty());
}

TEST_F(DownloadTest, GzipRepliesAreStoredDecoded) {
  const std::string plain = "pki:\n  cert: |\n    " + std::string(2000, 'z') + "\n";
  const std::string packed = test::Gzip(plain);

  test::LoopbackServer cloud([&](const test::ReceivedRequest&, test::Reply& reply) {
    reply.headers.emplace_back("Content-Encoding", "gzip");
    // The content type says nothing about gzip, so Content-Encoding alone tells the client to
    // decode.
    reply.SetContent(packed, "application/octet-stream");
  });
  auto nebula = Started(cloud.origin());
  ASSERT_TRUE(nebula->DownloadConfig("T7", "mac"));
  EXPECT_EQ(test::ReadFile(config_), plain);
}

TEST_F(DownloadTest, AStalledReplyEndsAtTheTimeLimit) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  test::LoopbackServer cloud([&](const test::ReceivedRequest&, test::Reply& reply) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, 20s, [&] { return release; });
    // Not a YAML mapping: should this reply get through after all, the result would be another
    // error than the time limit's.
    reply.SetContent("late", "text/plain");
  });
  std::filesystem::create_directories(config_.parent_path());
  test::WriteFile(config_, kOldConfig);
  auto options = Options(cloud.origin());
  // Far below the 20 s the handler may wait, so the client's limit is the one that ends the
  // exchange.
  options.downloadTimeout = 300ms;
  Nebula nebula(config_, options);
  nebula.Start();
  auto result = nebula.DownloadConfig("T7", "mac");
  {
    // Released before the checks, because a failing ASSERT returns at once and would leave the
    // handler to sit out its 20 s.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("Post \"" + cloud.origin() + kPath + "\": "));
  EXPECT_THAT(result.error(), HasSubstr("timed out"));
  EXPECT_EQ(test::ReadFile(config_), kOldConfig);
}

TEST_F(DownloadTest, ABodyCutOffKeepsTheOldFile) {
  // 28 of the promised 1000 bytes arrive, and they form a usable configuration on their own.
  // Unlike the cut replies above, this one has no "Connection: close" header.
  test::RawServer cloud("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npki:\n  cert: |\n    only part");
  std::filesystem::create_directories(config_.parent_path());
  test::WriteFile(config_, kOldConfig);
  auto nebula = Started("http://127.0.0.1:" + std::to_string(cloud.port()));
  auto result = nebula->DownloadConfig("T7", "mac");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("transfer closed"));
  EXPECT_EQ(test::ReadFile(config_), kOldConfig);
  EXPECT_EQ(FilesInFolder(), 1);
}

TEST_F(DownloadTest, NoServerGivesTheTransportErrorAndLeavesTheFile) {
  int port;
  {
    // Used for its port number alone. Once the block ends nothing listens there, so the connection
    // attempt fails before any reply.
    test::RawServer closed("");
    port = closed.port();
  }  // a port that just stopped listening
  std::filesystem::create_directories(config_.parent_path());
  test::WriteFile(config_, kOldConfig);
  auto nebula = Started("http://127.0.0.1:" + std::to_string(port));
  auto result = nebula->DownloadConfig("T7", "mac");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("Post \"http://127.0.0.1:" + std::to_string(port) + kPath + "\": "));
  EXPECT_EQ(test::ReadFile(config_), kOldConfig);
}

TEST_F(DownloadTest, AnUnwritableFolderGivesTheFileSystemError) {
  test::LoopbackServer cloud(
      [](const test::ReceivedRequest&, test::Reply& reply) { reply.SetContent("pki: {}\nnew: 1\n", "text/plain"); });
  std::filesystem::create_directories(config_.parent_path().parent_path());
  // A plain file in the folder's place makes creating the folder fail for any user, whereas
  // missing permissions would not stop root.
  test::WriteFile(config_.parent_path(), "a file where the folder belongs");
  auto nebula = Started(cloud.origin());
  auto result = nebula->DownloadConfig("T7", "mac");
  ASSERT_FALSE(result);
  // The path holds letters outside ASCII, so the expected text is converted to UTF-8, the form in
  // which the error names it.
  EXPECT_THAT(result.error(), HasSubstr(platform::PathToUtf8(config_.parent_path())));
}

#ifndef _WIN32
TEST_F(DownloadTest, WriteFailuresGiveTheFileSystemsOwnText) {
  // The temporary file beside nebula.yml cannot be created: its name is too long.
  {
    test::LoopbackServer cloud(
        [](const test::ReceivedRequest&, test::Reply& reply) { reply.SetContent("pki: {}\nnew: 1\n", "text/plain"); });
    // The 250 bytes fit the usual limit of 255 for a file name. The temporary name adds ".tmp" and
    // a number: 254 bytes and then the digits, so two digits already give 256.
    const auto longName = config_.parent_path() / std::string(250, 'n');
    std::filesystem::create_directories(longName.parent_path());
    Nebula nebula(longName, Options(cloud.origin()));
    nebula.Start();
    auto result = nebula.DownloadConfig("T7", "mac");
    ASSERT_FALSE(result);
    // Stops at ".tmp", because the number after it varies.
    EXPECT_THAT(result.error(), StartsWith("open " + longName.string() + ".tmp"));
    EXPECT_THAT(result.error(), ::testing::EndsWith(": File name too long"));
  }
  // Writing fails part-way: the file size limit (EFBIG) stands in for a full disk.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::LoopbackServer cloud([](const test::ReceivedRequest&, test::Reply& reply) {
    reply.SetContent("pki: {cert: " + std::string(64 * 1024, 'x') + "}\n", "text/plain");
  });
  std::filesystem::create_directories(config_.parent_path());
  test::WriteFile(config_, kOldConfig);
  // Runs in the child process of the death test, so the lowered limit and the ignored signal do
  // not affect the tests that follow.
  const auto downloadWithASmallFileLimit = [&] {
    // The reply is over 64 KiB, so the write passes 4096 bytes and fails part-way. SIGXFSZ has to
    // be ignored, since by default it would end the process before the write could return EFBIG.
    rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, SIG_IGN);
    auto nebula = Started(cloud.origin());
    auto result = nebula->DownloadConfig("T7", "mac");
    // EXPECT_EXIT matches its pattern against the child's standard error, so the error text
    // travels that way.
    std::fprintf(stderr, "%s\n", result ? "stored" : result.error().c_str());
    std::fflush(stderr);
    // Ends the child at once, without destructors or exit handlers. Code 3 stands for the expected
    // failure and 0 for a file that was stored.
    std::_Exit(result ? 0 : 3);
  };
  EXPECT_EXIT(downloadWithASmallFileLimit(), ::testing::ExitedWithCode(3),
              ::testing::ContainsRegex("write .*/nebula\\.yml\\.tmp[0-9]+: File too large\n"));
  EXPECT_EQ(test::ReadFile(config_), kOldConfig);
  EXPECT_EQ(FilesInFolder(), 1);
}
#endif

TEST_F(DownloadTest, ADownloadBeforeStartWaitsForTheIdentity) {
  test::LoopbackServer cloud(
      [](const test::ReceivedRequest&, test::Reply& reply) { reply.SetContent("pki: {}\nok: 1\n", "text/plain"); });
  Nebula nebula(config_, Options(cloud.origin()));
  std::expected<void, std::string> result;
  std::thread download([&] { result = nebula.DownloadConfig("T7", "mac"); });
  // Gives the other thread time to reach its wait. On a slow machine the next check may look too
  // early, but that cannot make it fail.
  std::this_thread::sleep_for(100ms);
  // An EXPECT and not an ASSERT: returning here would destroy a thread that can still be joined,
  // which ends the whole program.
  EXPECT_TRUE(cloud.received().empty());
  nebula.Start();
  // Must come before `result` is read, as the other thread writes it.
  download.join();
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(cloud.received().size(), 1u);
  EXPECT_THAT(cloud.received()[0].body, HasSubstr(R"("client_id":"3d1219c7-machine")"));
}

TEST_F(DownloadTest, WithoutStartTheDownloadGivesUpAfterItsWait) {
  test::LoopbackServer cloud(
      [](const test::ReceivedRequest&, test::Reply& reply) { reply.SetContent("pki: {}\nok: 1\n", "text/plain"); });
  auto options = Options(cloud.origin());
  // Start is never called here, so the wait runs out; the short value keeps the test quick.
  options.identityWait = 50ms;
  Nebula nebula(config_, options);
  auto result = nebula.DownloadConfig("T7", "mac");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the machine identity is not available yet");
  EXPECT_TRUE(cloud.received().empty());
}

TEST_F(DownloadTest, TheProxyComesFromTheEnvironment) {
  // The loopback "proxy" answers for a cloud whose name nobody resolves: the request can only have
  // arrived through it.
  test::RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\npki: {}\nproxied: 1\n");
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    test::SetEnv(variable, "127.0.0.1:" + std::to_string(proxy.port()));
    auto nebula = Started("http://cloud.orvantis.invalid");
    auto result = nebula->DownloadConfig("T7", "mac");
    // Removed before the ASSERT, so that a failure cannot leave the variable set for later tests.
    test::UnsetEnv(variable);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::ReadFile(config_), "pki: {}\nproxied: 1\n");
    // The absolute form of the address, as a proxy needs it; WinHTTP names the default port as well.
    EXPECT_THAT(proxy.heads().back(),
                AnyOf(StartsWith(std::string("POST http://cloud.orvantis.invalid") + kPath + " HTTP/1.1\r\n"),
                      StartsWith(std::string("POST http://cloud.orvantis.invalid:80") + kPath + " HTTP/1.1\r\n")));
    EXPECT_THAT(proxy.heads().back(), HasSubstr("\r\nHost: cloud.orvantis.invalid\r\n"));
  }
}

TEST_F(DownloadTest, LoopbackCloudIsNeverProxied) {
  // Answers 502, so a request that went through the proxy would end in an error and not in a
  // stored file.
  test::RawServer proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  test::LoopbackServer cloud(
      [](const test::ReceivedRequest&, test::Reply& reply) { reply.SetContent("pki: {}\ndirect: 1\n", "text/plain"); });
  test::SetEnv("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto nebula = Started(cloud.origin());
  auto result = nebula->DownloadConfig("T7", "mac");
  test::UnsetEnv("HTTP_PROXY");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(test::ReadFile(config_), "pki: {}\ndirect: 1\n");
  // The proxy must not even have been tried; a direct attempt after a failed one through the proxy
  // would leave a head here.
  EXPECT_TRUE(proxy.heads().empty());
}

TEST_F(DownloadTest, OtherProxyVariablesAreIgnored) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a network namespace of its own, so that nothing can leave this machine (Linux only)";
#else
  // In a network namespace of its own nothing can leave: a direct attempt fails at the name lookup,
  // an attempt through the proxy at the connection to it.
  struct Case {
    std::vector<std::pair<const char*, const char*> > env;
    const char* url;
    // A part of the error that tells the route. HTTP_PROXY must not apply to an https address, so
    // that row expects "resolve"; HTTPS_PROXY does apply, so its row expects the proxy's address.
    const char* expected;
  } cases[] = {
      {{{"ALL_PROXY", "http://127.0.0.1:9"}, {"all_proxy", "http://127.0.0.1:9"}},
       "http://cloud.orvantis.invalid",
       "resolve"},
      {{{"HTTP_PROXY", "http://127.0.0.1:9"}}, "https://cloud.orvantis.invalid", "resolve"},
      {{{"HTTPS_PROXY", "http://127.0.0.1:9"}}, "https://cloud.orvantis.invalid", "127.0.0.1"},
      {{{"HTTP_PROXY", "http://127.0.0.1:9"}, {"NO_PROXY", "orvantis.invalid"}},
       "http://cloud.orvantis.invalid",
       "resolve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The callback answers with a number: 0 for the expected error, 2 for a download that
    // succeeded and 3 for another error. A result of -1 means that the namespace could not be set
    // up.
    int outcome = test::InFreshNetworkNamespace([&] {
      for (auto [name, value] : c.env) ::setenv(name, value, 1);
      Nebula nebula(config_, Options(c.url));
      nebula.Start();
      auto result = nebula.DownloadConfig("T7", "mac");
      if (result) return 2;
      return result.error().find(c.expected) != std::string::npos ? 0 : 3;
    });
    ASSERT_NE(outcome, -1) << "no network namespace";
    EXPECT_EQ(outcome, 0);
  }
#endif
}

TEST(DownloadBodyTest, EscapesAsTheCloudServiceExpects) {
  struct Case {
    // A std::string with an explicit length can hold a NUL: "nul\0in" is 6 bytes, and the part
    // after the NUL must survive.
    std::string text, json;
  } cases[] = {
      {"Kilnpod", R"("Kilnpod")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
      {"中文 é", "\"中文 é\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.text), c.json) << c.text;
  // Fixes the order of the three fields, which follows the order of the arguments.
  EXPECT_EQ(EncodeDownloadBody("a", "b", "c"), R"({"device_type":"a","device_id":"b","client_id":"c"})");
}

}  // namespace
}  // namespace orv::service
