// A stand-in for logind on a private message bus, for the end-to-end tests of the resume event: owns
// logind's bus name on the bus that DBUS_SYSTEM_BUS_ADDRESS names, says "ready", then for each line
// "sleep" or "resume" on its standard input sends PrepareForSleep(true) or (false) and says "sent".
// Ends at the end of its input.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>

int main() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  GDBusConnection* bus = address
                             ? g_dbus_connection_new_for_address_sync(
                                   address,
                                   static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, &error)
                             : nullptr;
  g_free(address);
  if (!bus) {
    std::fprintf(stderr, "stand-in logind: %s\n", error ? error->message : "no bus");
    return 1;
  }
  // DO_NOT_QUEUE: the name is ours now, or this fails.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  guint32 result = 0;
  if (reply) g_variant_get(reply, "(u)", &result);
  if (!reply || result != 1) {
    std::fprintf(stderr, "stand-in logind: cannot own org.freedesktop.login1\n");
    return 1;
  }
  g_variant_unref(reply);
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "sleep" && line != "resume") continue;
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", line == "sleep"), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    std::cout << "sent" << std::endl;
  }
  g_object_unref(bus);
  return 0;
}
