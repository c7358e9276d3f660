// Waking from sleep on Linux: logind's PrepareForSleep(false) on the system bus (GDBus), heard on a
// private connection whose main loop runs on a thread of its own. Only logind's own signal counts: the
// subscription names its bus name, so another program on the bus cannot fake it.
#include <gio/gio.h>

#include <thread>

#include "power_watch.h"

namespace orv::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kManagerPath = "/org/freedesktop/login1";

class LogindWatch final : public PowerWatch {
 public:
  LogindWatch(GDBusConnection* bus, std::function<void()> resumed)
      : bus_(bus), resumed_(std::move(resumed)), context_(g_main_context_new()) {
    loop_ = g_main_loop_new(context_, FALSE);
    // Signals are delivered in the context that was the thread's default when subscribing.
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(bus_, kLogind, kManager, "PrepareForSleep", kManagerPath,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &OnSignal, this, nullptr);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~LogindWatch() override {
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

 private:
  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean goingToSleep = TRUE;
    g_variant_get(parameters, "(b)", &goingToSleep);
    if (!goingToSleep) static_cast<LogindWatch*>(self)->resumed_();
  }

  GDBusConnection* bus_;
  std::function<void()> resumed_;
  GMainContext* context_;
  GMainLoop* loop_;
  guint subscription_ = 0;
  std::thread thread_;
};

std::string ErrorMessage(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

std::expected<std::unique_ptr<PowerWatch>, std::string> WatchPowerResume(std::function<void()> resumed) {
  GError* error = nullptr;
  // DBUS_SYSTEM_BUS_ADDRESS, else the system bus's standard socket.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return std::unexpected("system bus: " + ErrorMessage(error));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) return std::unexpected("system bus: " + ErrorMessage(error));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return std::make_unique<LogindWatch>(bus, std::move(resumed));
}

}  // namespace orv::platform
