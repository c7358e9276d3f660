#include "asset_server.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "encoding.h"

namespace orv::webhost {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndex =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"/app.js\"></script></head><body></body></html>";
constexpr std::string_view kLogin = "<!doctype html><html><head><title>login</title></head></html>";

constexpr EmbeddedAsset kTable[] = {
    {"index.html", kIndex},     {"login.html", kLogin}, {"app.js", "console.log(1)"},
    {"sub/index.html", kIndex}, {"a b.js", "x"},        {"%2e%2e/x", "odd but inside"},
};

TEST(NormaliseRequestPath, DecodesOnceAndNeverLeavesTheTree) {
  struct Case {
    std::string_view target;
    std::optional<std::string> path;
  } cases[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/app.js?v=1#top", "assets/app.js"},
      {"/sub/", "sub/index.html"},
      {"//a//b.js", "a/b.js"},
      {"/./a/./b.js", "a/b.js"},
      {"/a%20b.js", "a b.js"},
      {"/%E4%B8%AD.png", "\xe4\xb8\xad.png"},
      {"/%252e%252e/x", "%2e%2e/x"},  // decoded once: a name, not a step up
      {"/../etc/passwd", std::nullopt},
      {"/a/../../x", std::nullopt},
      {"/a/..", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/%2E%2E/%2E%2E/etc/passwd", std::nullopt},
      {"/..%2f..%2fetc/passwd", std::nullopt},
      {"/a%2fb", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/..\\..\\x", std::nullopt},
      {"/a%00b", std::nullopt},
      {std::string_view("/a\0b", 4), std::nullopt},
      {"/C:/Windows/win.ini", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/a%", std::nullopt},
      {"index.html", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormaliseRequestPath(c.target), c.path) << c.target;
}

TEST(AssetServer, ServesTheTreeWithTheScriptInTheIndexPageOnly) {
  TableTree tree(kTable);
  AssetServer server(tree, "window.bridge = 1;");
  struct Case {
    std::string_view method, target;
    int status;
    bool injected;
    std::string_view contentType;
  } cases[] = {
      {"GET", "/", 200, true, "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, true, "text/html; charset=utf-8"},
      {"GET", "/sub/", 200, true, "text/html; charset=utf-8"},
      {"GET", "/sub/index.html?x", 200, true, "text/html; charset=utf-8"},
      {"GET", "/login.html", 200, false, "text/html; charset=utf-8"},
      {"GET", "/app.js", 200, false, "text/javascript; charset=utf-8"},
      {"GET", "/a%20b.js", 200, false, "text/javascript; charset=utf-8"},
      {"GET", "/%252e%252e/x", 200, false, "text/plain; charset=utf-8"},
      {"GET", "/missing.js", 404, false, ""},
      {"GET", "/sub", 404, false, ""},
      {"GET", "/../index.html", 404, false, ""},
      {"POST", "/", 405, false, ""},
      {"HEAD", "/", 405, false, ""},
      {"PUT", "/app.js", 405, false, ""},
      {"get", "/", 405, false, ""},
  };
  for (const auto& c : cases) {
    auto response = server.Serve(c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    if (c.status != 200) continue;
    EXPECT_EQ(response.contentType, c.contentType) << c.target;
    auto script = response.body.find("<script>window.bridge = 1;</script>");
    EXPECT_EQ(script != std::string::npos, c.injected) << c.target;
    if (c.injected) {
      // In the head, ahead of the page's own script.
      EXPECT_EQ(script, response.body.find("<head>") + 6) << response.body;
      EXPECT_LT(script, response.body.find("<script src=\"/app.js\">"));
    }
  }
  EXPECT_EQ(server.Serve("GET", "/login.html").body, kLogin);
}

TEST(AssetServer, ServesStoredGzipCopiesToClientsThatTakeThemButNeverTheIndexPage) {
  TableTree tree(kTable);
  // The copies' bytes stand for gzip data: the server hands them over as stored, it never compresses.
  constexpr EmbeddedAsset kCopies[] = {{"login.html", "gz:login"}, {"app.js", "gz:app"}, {"index.html", "gz:index"}};
  TableTree copies(kCopies);
  AssetServer server(tree, "S", &copies);
  struct Case {
    std::string_view target;
    bool acceptsGzip;
    std::string_view body;  // empty: the file as it is, plus the script for the index page
    std::string_view encoding;
    bool varies;
  } cases[] = {
      {"/app.js", true, "gz:app", "gzip", true},
      {"/app.js?v=1", true, "gz:app", "gzip", true},
      {"/app.js", false, "console.log(1)", "", true},
      {"/login.html", true, "gz:login", "gzip", true},
      {"/a%20b.js", true, "x", "", false},
      {"/", true, "", "", false},
      {"/index.html", true, "", "", false},
  };
  for (const auto& c : cases) {
    auto response = server.Serve("GET", c.target, c.acceptsGzip);
    EXPECT_EQ(response.status, 200) << c.target;
    if (c.body.empty()) {
      EXPECT_NE(response.body.find("<script>S</script>"), std::string::npos) << c.target;
    } else {
      EXPECT_EQ(response.body, c.body) << c.target;
    }
    EXPECT_EQ(response.contentEncoding, c.encoding) << c.target;
    EXPECT_EQ(response.hasGzipCopy, c.varies) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(response.contentType, ContentTypeFor(c.target.substr(1, c.target.find('?') - 1), "")) << c.target;
    }
  }
  EXPECT_EQ(server.Serve("GET", "/missing.js", true).status, 404);
  EXPECT_EQ(server.Serve("POST", "/app.js", true).status, 405);
}

TEST(AcceptsGzip, ReadsTheCodingsAndTheirWeights) {
  struct Case {
    std::string_view header;
    bool accepts;
  } cases[] = {
      {"gzip, deflate, br, zstd", true},
      {"gzip", true},
      {"GZip", true},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"deflate, gzip ; q=0.5", true},
      {"*", true},
      {"", false},
      {"br", false},
      {"identity", false},
      {"x-gzip", false},
      {"gzipped", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip; q=0, *", false},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"br, *;q=0.5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.accepts) << c.header;
}

TEST(InsertHeadScript, PutsTheScriptBeforeEverythingThePageRuns) {
  struct Case {
    std::string_view html, expected;
  } cases[] = {
      {"<html><head><title>t</title></head></html>", "<html><head><script>S</script><title>t</title></head></html>"},
      {"<HTML><HEAD lang=\"zh\">x</HEAD>", "<HTML><HEAD lang=\"zh\"><script>S</script>x</HEAD>"},
      {"<html><header>h</header><head></head>", "<html><header>h</header><head><script>S</script></head>"},
      {"<!doctype html><html lang=\"zh\"><body>b", "<!doctype html><html lang=\"zh\"><script>S</script><body>b"},
      {"<!DOCTYPE html>\n<p>hi", "<!DOCTYPE html><script>S</script>\n<p>hi"},
      {"<p>hi", "<script>S</script><p>hi"},
      {"", "<script>S</script>"},
  };
  for (const auto& c : cases) EXPECT_EQ(InsertHeadScript(c.html, "S"), c.expected) << c.html;
}

TEST(ContentTypeFor, UsesTheNameThenTheFirstBytes) {
  struct Case {
    std::string_view path, bytes, type;
  } cases[] = {
      {"index.html", "", "text/html; charset=utf-8"},
      {"assets/index-1a2b.JS", "", "text/javascript; charset=utf-8"},
      {"assets/index.css", "", "text/css; charset=utf-8"},
      {"logo.svg", "", "image/svg+xml"},
      {"favicon.ico", "", "image/x-icon"},
      {"font.woff2", "", "font/woff2"},
      {"data.json", "", "application/json"},
      {"noext", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"noext", "GIF89a...", "image/gif"},
      {"noext", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"noext", std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"noext", "  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"noext", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {"noext", "plain words\n", "text/plain; charset=utf-8"},
      {"noext", std::string_view("\x01\x02\x03", 3), "application/octet-stream"},
      {"file.unknown", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.path, c.bytes), c.type) << c.path << " " << c.bytes;
}

class DirectoryTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base =
        fs::temp_directory_path() / ("orv-assets-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                     "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(base);
    fs::create_directories(base / "root" / "sub");
    Write(base / "secret.txt", "outside the tree");
    Write(base / "root" / "index.html", std::string(kIndex));
    Write(base / "root" / "sub" / "page.html", "<p>sub</p>");
    // A real file that opens but cannot be read: the kernel refuses to read address 0 of a process.
    std::error_code error;
    if (fs::exists("/proc/self/mem")) fs::create_symlink("/proc/self/mem", base / "root" / "broken.bin", error);
    unreadable = !error && fs::is_symlink(base / "root" / "broken.bin");
  }
  void TearDown() override { fs::remove_all(base); }
  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  fs::path base;
  bool unreadable = false;
};

TEST_F(DirectoryTreeTest, AnswersFromDiskWith404And500AndNoWayOut) {
  DirectoryTree tree(base / "root");
  AssetServer server(tree, "S");
  EXPECT_EQ(server.Serve("GET", "/sub/page.html").body, "<p>sub</p>");
  EXPECT_NE(server.Serve("GET", "/").body.find("<script>S</script>"), std::string::npos);
  EXPECT_EQ(server.Serve("GET", "/nothing.html").status, 404);
  EXPECT_EQ(server.Serve("GET", "/sub/").status, 404);  // a folder without index.html
  if (unreadable) {
    EXPECT_EQ(server.Serve("GET", "/broken.bin").status, 500);
  }
  for (std::string_view target : {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/..%2f..%2fsecret.txt",
                                  "/..%5csecret.txt", "/sub/%2e%2e/%2e%2e/secret.txt", "/.%2e/secret.txt"}) {
    auto response = server.Serve("GET", target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body.find("outside"), std::string::npos) << target;
  }
}

// A tree whose file exists but cannot be read, wherever the system offers no such file to test with.
class FailingTree final : public AssetTree {
 public:
  std::optional<std::expected<std::string, std::string>> Read(std::string_view path) const override {
    if (path == "index.html") return std::unexpected(std::string("I/O error"));
    return std::nullopt;
  }
};

TEST(AssetServer, AnswersAFileThatCannotBeReadWith500) {
  FailingTree tree;
  AssetServer server(tree, "S");
  EXPECT_EQ(server.Serve("GET", "/").status, 500);
  EXPECT_EQ(server.Serve("GET", "/other.js").status, 404);
  EXPECT_EQ(server.Serve("POST", "/").status, 405);
}

TEST(EmbeddedPageTree, HoldsAnIndexPageThatGetsTheScript) {
  ASSERT_FALSE(EmbeddedAssets().empty());
  AssetServer server("window.embedded = true;");
  auto response = server.Serve("GET", "/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.contentType, "text/html; charset=utf-8");
  EXPECT_NE(response.body.find("<script>window.embedded = true;</script>"), std::string::npos);
  for (const auto& asset : EmbeddedAssets()) {
    std::string target = "/";
    for (unsigned char c : asset.path) {
      if (std::isalnum(c) || std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
        target += static_cast<char>(c);
      } else {
        target += '%';
        encoding::AppendHex(target, c, encoding::HexCase::Upper);
      }
    }
    auto served = server.Serve("GET", target);
    EXPECT_EQ(served.status, 200) << asset.path;
  }
}

}  // namespace
}  // namespace orv::webhost
