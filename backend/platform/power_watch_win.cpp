// Waking from sleep on Windows: the system tells every top-level window (WM_POWERBROADCAST with
// PBT_APMRESUMEAUTOMATIC), so the WebView2 window posts the event itself; nothing to watch here.
#include "power_watch.h"

namespace orv::platform {
namespace {

class WindowTellsResume final : public PowerWatch {};

}  // namespace

std::expected<std::unique_ptr<PowerWatch>, std::string> WatchPowerResume(std::function<void()>) {
  return std::make_unique<WindowTellsResume>();
}

}  // namespace orv::platform
