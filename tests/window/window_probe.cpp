// The desktop program exactly as main.cpp runs it, except that the window serves the pages of the
// folder named by ORV_PROBE_PAGES: a test page that calls the bridge and reports what it saw.
#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "window_gtk.h"

int main() {
  const char* pages = std::getenv("ORV_PROBE_PAGES");
  if (!pages || !*pages) {
    std::fputs("ORV_PROBE_PAGES names no folder\n", stderr);
    return 2;
  }
  static const orv::webhost::DirectoryTree tree(pages);
  return orv::app::RunProgram([](const auto& settings, const auto& registry, const auto& hooks) {
    return orv::webhost::RunGtkWindow(tree, settings, registry, hooks);
  });
}
