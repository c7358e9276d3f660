// The tray icon on Linux: a StatusNotifierItem through libayatana-appindicator3, which desktops that
// show such items (KDE Plasma, GNOME with its extension, Xfce, Cinnamon, ...) draw with its menu over
// D-Bus (com.canonical.dbusmenu). The protocol as that library speaks it has no tooltip, so the
// tooltip's text is the item's title. The three pictures lie in the folder `icons` beside the
// executable (the build and the package put them there), which the item names as its icon theme
// path (the package puts them into /usr/share/orvantis-vnet/icons instead, found from the program in
// /usr/lib/orvantis-vnet). Notifications go to the desktop's notification service through libnotify.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "env.h"
#include "log.h"
#include "tray.h"

namespace orv::webhost {

namespace {

constexpr const char* kIndicatorId = "orvantis-vnet";
constexpr std::size_t kMaxQueuedNotifications = 8;

// The folder of the tray's pictures: beside the executable (a build), else the installed one.
std::string IconFolder() {
  const auto program = platform::ExecutablePath().parent_path();
  const auto beside = program / "icons";
  std::error_code ignored;
  const auto picture = std::string(TrayIconName(TrayState::kDisconnected)) + ".png";
  if (std::filesystem::exists(beside / picture, ignored)) return beside.string();
  return (program.parent_path().parent_path() / "share" / "orvantis-vnet" / "icons").string();
}

// libnotify waits for the notification service's answer: a service that does not answer must hold up
// neither the window nor the program's end, so notifications are sent from a thread of their own,
// which is left to itself at the end.
class NotificationSender {
 public:
  NotificationSender() : state_(std::make_shared<State>()) {
    std::thread([state = state_] { Run(*state); }).detach();
  }
  ~NotificationSender() {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
    state_->ready.notify_all();
  }
  NotificationSender(const NotificationSender&) = delete;
  NotificationSender& operator=(const NotificationSender&) = delete;

  void Send(std::string text) {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.size() >= kMaxQueuedNotifications) return;  // a service that is stuck
    state_->queue.push_back(std::move(text));
    state_->ready.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    bool ending = false;
  };

  static void Run(State& state) {
    bool initialised = false;
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(state.mutex);
        state.ready.wait(lock, [&] { return state.ending || !state.queue.empty(); });
        if (state.ending) return;
        text = std::move(state.queue.front());
        state.queue.pop_front();
      }
      if (!initialised) initialised = notify_init(std::string(kTrayTitle).c_str());
      if (!initialised) {
        std::fputs("tray: the notification library cannot start\n", stderr);
        continue;
      }
      NotifyNotification* notification =
          notify_notification_new(std::string(kTrayTitle).c_str(), text.c_str(), "orvantis-vnet");
      GError* error = nullptr;
      if (!notify_notification_show(notification, &error)) {
        std::fprintf(stderr, "tray: notification not shown: %s\n", error ? error->message : "no reason given");
        g_clear_error(&error);
      }
      g_object_unref(notification);
    }
  }

  std::shared_ptr<State> state_;
};

class AppIndicatorTray final : public TrayIcon {
 public:
  // Holds `bus` (a reference to the session bus's shared connection) for as long as the item lives.
  AppIndicatorTray(GDBusConnection* bus, std::function<void(TrayAction)> onAction)
      : onAction_(std::move(onAction)), bus_(bus) {
    const std::string iconFolder = IconFolder();
    const std::string initial(TrayIconName(TrayState::kDisconnected));
    indicator_ = app_indicator_new_with_path(kIndicatorId, initial.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS,
                                             iconFolder.c_str());

    menu_ = GTK_MENU(gtk_menu_new());
    g_object_ref_sink(menu_);
    showItem_ = AddItem(kMenuShowWindow, [this] { onAction_(TrayAction::kShowWindow); });
    startStopItem_ = AddItem(kMenuStart, [this] { onAction_(running_ ? TrayAction::kStop : TrayAction::kStart); });
    openShareItem_ = AddItem(kMenuOpenShare, [this] { onAction_(TrayAction::kOpenShare); });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    AddItem(kMenuQuit, [this] { onAction_(TrayAction::kQuit); });
    gtk_widget_show_all(GTK_WIDGET(menu_));
    app_indicator_set_menu(indicator_, menu_);
    // A middle click on the icon (a desktop's "secondary activation") brings the window back.
    app_indicator_set_secondary_activate_target(indicator_, showItem_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~AppIndicatorTray() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
    g_object_unref(bus_);
  }

  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  void Show(const TrayView& view) override {
    running_ = view.running;
    const std::string tooltip = TrayTooltip(view);
    const std::string icon(TrayIconName(view.state));
    app_indicator_set_icon_full(indicator_, icon.c_str(), tooltip.c_str());
    app_indicator_set_title(indicator_, tooltip.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(startStopItem_), std::string(view.running ? kMenuStop : kMenuStart).c_str());
    gtk_widget_set_sensitive(startStopItem_, view.startStopEnabled);
    gtk_widget_set_sensitive(openShareItem_, view.openShareEnabled);
  }

  void Notify(const std::string& text) override { notifications_.Send(text); }

 private:
  GtkWidget* AddItem(std::string_view label, std::function<void()> activate) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(label).c_str());
    activations_.push_back(std::move(activate));
    g_signal_connect(item, "activate",
                     G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
                     &activations_.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    return item;
  }

  std::function<void(TrayAction)> onAction_;
  std::deque<std::function<void()>> activations_;  // one per menu item; a deque keeps their places
  GDBusConnection* bus_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  GtkWidget* showItem_ = nullptr;
  GtkWidget* startStopItem_ = nullptr;
  GtkWidget* openShareItem_ = nullptr;
  bool running_ = false;
  NotificationSender notifications_;
};

}  // namespace

std::unique_ptr<TrayIcon> CreateTrayIcon(std::function<void(TrayAction)> onAction) {
  // The item lives on the session bus. Without one the library only warns, then crashes in a later
  // callback of the main loop: no bus, no tray (and no notifications, which need it too).
  // The connection is kept while the item lives. The library asks for the same shared connection
  // again, which GLib holds by a weak reference only; had this reference been the last and been
  // dropped, that request could meet the connection as it goes and hand the library no usable
  // connection: no item then ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)'
  // failed"), seen in about two starts of three on two cores under full load.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log::StartupProblem(std::string("no tray icon: no session bus: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return nullptr;
  }
  return std::make_unique<AppIndicatorTray>(bus, std::move(onAction));
}

}  // namespace orv::webhost
