// Proxy selection from the environment (portable code, run on every platform).
#include <gtest/gtest.h>

#include <map>

#include "proxy_env.h"

namespace orv::platform {
namespace {

// Checks how a proxy is chosen for a URL, which addresses bypass it, and how URLs are split. The
// first two tests are tables: each case hands ProxyFromEnvironment its URL and a lookup lambda
// that serves variables from the case itself, so the process environment need not be changed. An
// empty result means a direct connection. ParseUrl is tested on its own, with one UrlParts reused
// between calls.
TEST(ProxyFromEnvironment, ChoosesByScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url, proxy;
  };
  const Case cases[] = {
      {{}, "https://cloud.example/x", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://cloud.example/x", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "http://cloud.example/x", ""},       // https proxy only for https
      {{{"HTTP_PROXY", "p:8080"}}, "http://cloud.example/x", "http://p:8080"},  // scheme added
      {{{"https_proxy", "http://low:1"}}, "https://cloud.example/", "http://low:1"},
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "https://cloud.example/", "http://up:1"},
      {{{"ALL_PROXY", "http://all:1"}}, "https://cloud.example/", ""},     // not ours to read
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:18720/hdc", ""},  // loopback never proxied
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:80/", ""},
  };
  for (const auto& c : cases) {
    // An absent name yields an empty string, so unset and empty look alike to the function. Map
    // keys are case-sensitive, which keeps HTTPS_PROXY and https_proxy apart even on Windows.
    auto get = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(ProxyFromEnvironment(c.url, get), c.proxy) << c.url;
  }
}

TEST(ProxyFromEnvironment, NoProxyListsBypassTheProxy) {
  struct Case {
    std::string noProxy, url;
    bool direct;
  };
  const Case cases[] = {
      {"*", "https://cloud.example/", true},
      {"cloud.example", "https://cloud.example/", true},
      {"example", "https://cloud.example/", true},  // covers subdomains
      {"ample", "https://cloud.example/", false},   // but not a mere suffix of the name
      {".example", "https://example/", false},      // a leading dot: subdomains only
      {".example", "https://a.example/", true},
      {"*.example", "https://a.example/", true},
      {" other.test , CLOUD.example ", "https://cloud.example/", true},
      {"cloud.example:8443", "https://cloud.example/", false},  // port must match
      {"cloud.example:443", "https://cloud.example/", true},
      {"10.0.0.0/8", "https://10.20.30.40/", true},
      {"10.0.0.0/8", "https://11.0.0.1/", false},
      {"192.168.1.5", "https://192.168.1.5:9/", true},
      {"", "https://cloud.example/", false},
  };
  for (const auto& c : cases) {
    auto get = [&](const char* name) -> std::string {
      // Every URL in the table is https, so a proxy is on offer each time and an empty result can
      // only come from the bypass list.
      if (std::string(name) == "HTTPS_PROXY") return "http://proxy:3128";
      if (std::string(name) == "NO_PROXY") return c.noProxy;
      return {};
    };
    EXPECT_EQ(ProxyFromEnvironment(c.url, get).empty(), c.direct) << c.noProxy << " / " << c.url;
  }
}

TEST(ParseUrl, SplitsTheParts) {
  UrlParts parts;
  // Scheme and host come back in lower case, the user info keeps its case, and the fragment is
  // dropped.
  ASSERT_TRUE(ParseUrl("HTTPS://User:pw@Cloud.Example:8443/hdc/api?x=1#frag", parts));
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.userInfo, "User:pw");
  EXPECT_EQ(parts.host, "cloud.example");
  EXPECT_EQ(parts.port, 8443);
  EXPECT_EQ(parts.pathAndQuery, "/hdc/api?x=1");
  // The port must go from 8443 to the http default of 80, so nothing may linger from the previous
  // parse.
  ASSERT_TRUE(ParseUrl("http://[::1]/", parts));
  EXPECT_EQ(parts.host, "::1");
  EXPECT_EQ(parts.port, 80);
  // In turn: an unsupported scheme, no scheme, no host, a port above 65535, a port that is not a
  // number.
  for (const char* bad : {"ftp://x/", "cloud.example/x", "http://", "http://host:99999/", "http://host:port/"})
    EXPECT_FALSE(ParseUrl(bad, parts)) << bad;
}

}  // namespace
}  // namespace orv::platform
