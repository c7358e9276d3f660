"""Stand-ins for the parts of a desktop that the tray icon talks to, on the test's own session bus,
and the calls a desktop makes to a tray icon:

    tray_desktop.py serve LOG   owns org.kde.StatusNotifierWatcher (with a host registered, as a
                                panel would) and org.freedesktop.Notifications; writes one JSON line
                                to LOG for each item registered, each picture or title it shows
                                (read when it says it changed, as a panel reads it) and each
                                notification
    tray_desktop.py item LOG    the registered item's properties, as one JSON line
    tray_desktop.py menu LOG    its menu through com.canonical.dbusmenu: [{"label", "enabled"}, ...]
    tray_desktop.py click LOG LABEL
                                a click on the menu item LABEL, sent as a panel sends it
"""
import json
import sys
import time

import dbus
import dbus.service

ITEM_IFACE = "org.kde.StatusNotifierItem"
WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
MENU_IFACE = "com.canonical.dbusmenu"


def log_line(path, entry):
    with open(path, "a") as out:
        out.write(json.dumps(entry, ensure_ascii=False) + "\n")


def plain(value):
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.UInt16, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return value


def serve(log):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    def read_item(service, path):
        try:
            props = dbus.Interface(bus.get_object(service, path), dbus.PROPERTIES_IFACE).GetAll(ITEM_IFACE)
        except dbus.DBusException as e:
            return {"error": str(e)}
        return {k: plain(props[k]) for k in ("IconName", "Title", "Status", "IconThemePath") if k in props}

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, name, sender=None):
            service, path = (sender, name) if name.startswith("/") else (name, "/StatusNotifierItem")
            self.items.append(f"{service}{path}")
            log_line(log, {"event": "registered", "service": service, "path": path})

            def changed(*_args, **_kw):
                log_line(log, {"event": "shown", **read_item(service, path)})

            for signal in ("NewIcon", "NewTitle", "NewStatus"):
                bus.add_signal_receiver(changed, signal_name=signal, dbus_interface=ITEM_IFACE, bus_name=service,
                                        path=path)
            log_line(log, {"event": "shown", **read_item(service, path)})
            self.StatusNotifierItemRegistered(f"{service}{path}")

        @dbus.service.method(WATCHER, in_signature="s")
        def RegisterStatusNotifierHost(self, _name):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, _item):
            pass

        @dbus.service.signal(WATCHER, signature="")
        def StatusNotifierHostRegistered(self):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            return self.GetAll(interface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, _interface):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
            }

    class Notifications(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/org/freedesktop/Notifications")
            self.next_id = 0

        @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app_name, _replaces, icon, summary, body, _actions, _hints, _timeout):
            self.next_id += 1
            log_line(log, {"event": "notification", "app": str(app_name), "icon": str(icon), "summary": str(summary),
                           "body": str(body)})
            return self.next_id

        @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return ["body"]

        @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ("stand-in", "orvantis-vnet tests", "1", "1.2")

        @dbus.service.method(NOTIFICATIONS, in_signature="u")
        def CloseNotification(self, _id):
            pass

    watcher = Watcher()
    notifications = Notifications()
    names = [dbus.service.BusName(WATCHER, bus), dbus.service.BusName(NOTIFICATIONS, bus)]
    log_line(log, {"event": "ready"})
    GLib.MainLoop().run()
    del watcher, notifications, names  # held until here: a name is released when its object goes


def registered_item(log):
    for line in open(log):
        entry = json.loads(line)
        if entry["event"] == "registered":
            return entry["service"], entry["path"]
    raise SystemExit("no item registered")


def item_props(log):
    bus = dbus.SessionBus()
    service, path = registered_item(log)
    props = dbus.Interface(bus.get_object(service, path), dbus.PROPERTIES_IFACE).GetAll(ITEM_IFACE)
    return bus, service, {str(k): plain(v) for k, v in props.items()}


def menu_items(log):
    bus, service, props = item_props(log)
    menu = dbus.Interface(bus.get_object(service, props["Menu"]), MENU_IFACE)
    # A panel announces that it opens the menu, then reads its layout.
    try:
        menu.AboutToShow(0)
    except dbus.DBusException:
        pass
    _revision, layout = menu.GetLayout(0, -1, ["label", "enabled", "visible", "type"])
    items = []
    for child in layout[2]:
        item_id, item_props_, _children = child
        item_props_ = plain(item_props_)
        if item_props_.get("type") == "separator":
            continue
        items.append({"id": int(item_id), "label": item_props_.get("label", ""),
                      "enabled": item_props_.get("enabled", True), "visible": item_props_.get("visible", True)})
    return bus, service, menu, items


def main():
    command, log = sys.argv[1], sys.argv[2]
    if command == "serve":
        serve(log)
    elif command == "item":
        print(json.dumps(item_props(log)[2], ensure_ascii=False))
    elif command == "menu":
        print(json.dumps([{k: i[k] for k in ("label", "enabled", "visible")} for i in menu_items(log)[3]],
                         ensure_ascii=False))
    elif command == "click":
        bus, service, menu, items = menu_items(log)
        target = next((i for i in items if i["label"] == sys.argv[3]), None)
        if target is None:
            raise SystemExit(f"no menu item {sys.argv[3]!r} in {items}")
        try:
            menu.Event(target["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))
        except dbus.DBusException as error:
            # An item that ends the program (退出) may end it before its answer to the click leaves: the
            # bus then says that the program left without replying. A panel does not wait for that
            # answer; the caller checks how the program ended.
            if error.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply" or bus.name_has_owner(service):
                raise
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
