// orvantis-vnet-browser [--port N]: the program's core with its pages served to a browser instead of
// a window, for the end-to-end tests and for development. Listens on 127.0.0.1 only.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "app.h"
#include "browser_host.h"

namespace {

int Usage(std::string_view problem) {
  std::fprintf(stderr, "%.*s\nusage: orvantis-vnet-browser [--port N]   (N from 0 to 65535; 0 picks a free port)\n",
               static_cast<int>(problem.size()), problem.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orv::webhost::BrowserHostOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg != "--port") return Usage("unknown argument: " + std::string(arg));
    if (++i == argc) return Usage("--port needs a number");
    std::string_view value = argv[i];
    unsigned port = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (error != std::errc() || end != value.data() + value.size() || port > 65535)
      return Usage("not a port number: " + std::string(value));
    options.port = static_cast<std::uint16_t>(port);
  }
  return orv::app::RunProgram(orv::webhost::MakeBrowserHost(std::move(options)));
}
