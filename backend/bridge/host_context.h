#pragma once

// What a window host hands to the program once its window and web view exist. Below both the window
// hosts and the program's objects that keep it, so that neither has to know the other.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orv::bridge {

// Sends an event to the page: window.go.events.on(name, handler) calls handler(data) there. Any
// thread, never blocks; an event that no page of the program's own can receive now is dropped.
using PostEvent = std::function<void(std::string_view name, const nlohmann::ordered_json& data)>;

// What the tray icon shows: one of three states drawn from the console's, the device named in the
// tooltip when connected, and which menu items apply now (those that do not are disabled, never
// hidden).
enum class TrayState { kDisconnected, kWorking, kConnected };
struct TrayView {
  TrayState state = TrayState::kDisconnected;
  std::string deviceName;
  bool running = false;  // the menu offers "停止" rather than "启动"
  bool startStopEnabled = false;
  bool openShareEnabled = false;
};

// The program's icon in the desktop's notification area, where the window host has one (the
// browser host has none). Every method may be called from any thread and never blocks; the work is
// done on the window's thread in the order of the calls.
class DesktopTray {
 public:
  virtual ~DesktopTray() = default;
  virtual void Show(TrayView view) = 0;
  // Whether minimising the window hides it, leaving the tray icon to bring it back.
  virtual void SetMinimiseToTray(bool on) = 0;
  // A notification with `text`, shown only while the window is hidden or not in front, and at most
  // once a minute for the same text.
  virtual void Notify(std::string text) = 0;
};

// Handed to the start-up hook once the window and its web view exist.
struct HostContext {
  PostEvent postEvent;
  std::shared_ptr<DesktopTray> tray = nullptr;  // none in the browser host
};

}  // namespace orv::bridge
