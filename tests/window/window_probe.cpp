// The desktop program exactly as main.cpp runs it, except that the window serves the pages of the
// folder named by ORV_PROBE_PAGES (a test page that calls the bridge and reports what it saw), and
// binds one method more, probe.Echo(name, text), which sends the page the event `name` with `text` as
// its data through the host's event channel.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app.h"
#include "window_gtk.h"

namespace {

// The start-up hook's event channel, for probe.Echo (which may be called before the hook has run).
struct Channel {
  std::mutex mutex;
  std::condition_variable set;
  orv::bridge::PostEvent post;
};

}  // namespace

int main() {
  const char* pages = std::getenv("ORV_PROBE_PAGES");
  if (!pages || !*pages) {
    std::fputs("ORV_PROBE_PAGES names no folder\n", stderr);
    return 2;
  }
  static const orv::webhost::DirectoryTree tree(pages);
  static Channel channel;
  return orv::app::RunProgram([](const auto& settings, const auto& registry, const auto& hooks) {
    static orv::bridge::Registry probe = registry;
    probe.Bind("probe.Echo", [](std::string name, std::string text) {
      std::unique_lock lock(channel.mutex);
      if (!channel.set.wait_for(lock, std::chrono::seconds(10), [] { return bool(channel.post); }))
        return std::expected<void, std::string>(std::unexpected(std::string("no event channel")));
      channel.post(name, text);
      return std::expected<void, std::string>();
    });
    static orv::webhost::WindowHooks wrapped;
    wrapped = hooks;
    wrapped.onStartup = [&hooks](const orv::webhost::HostContext& context) {
      {
        std::lock_guard lock(channel.mutex);
        channel.post = context.postEvent;
      }
      channel.set.notify_all();
      hooks.onStartup(context);
    };
    return orv::webhost::RunGtkWindow(tree, settings, probe, wrapped);
  });
}
