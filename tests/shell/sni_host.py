#!/usr/bin/python3
"""A stand-in StatusNotifier host for the tray test, on the private session bus.

Owns org.kde.StatusNotifierWatcher, waits for an item to register, reads the item's Id
and its menu through com.canonical.dbusmenu.GetLayout, prints them as one JSON line,
then clicks the item whose label is given on the command line (default "Quit") and
exits. Exits 1 when nothing registers within the time limit."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus, on_item):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.on_item = on_item

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items pass either their bus name or their object path.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append(name + path)
        self.StatusNotifierItemRegistered(name + path)
        GLib.idle_add(self.on_item, name, path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    click = sys.argv[1] if len(sys.argv) > 1 else "Quit"
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    result = {"ok": False}

    attempts = {"left": 50}

    def on_item(name, path):
        # Right after registering, an item may not have exported its menu yet.
        try:
            read_and_click(name, path)
        except dbus.DBusException as e:
            attempts["left"] -= 1
            if attempts["left"] <= 0:
                print("host: giving up: %s" % e, file=sys.stderr, flush=True)
                loop.quit()
                return False
            GLib.timeout_add(100, on_item, name, path)
        return False

    def read_and_click(name, path):
        item = bus.get_object(name, path)
        props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
        menu_path = props.Get(ITEM_IFACE, "Menu")
        menu = dbus.Interface(bus.get_object(name, menu_path), MENU_IFACE)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        if len(layout[2]) == 0:
            raise dbus.DBusException("the menu is still empty")
        entries = []
        target = None
        for child in layout[2]:
            cid, cprops = int(child[0]), child[1]
            if str(cprops.get("type", "")) == "separator":
                entries.append({"separator": True})
                continue
            label = str(cprops.get("label", ""))
            entries.append({"label": label, "enabled": bool(cprops.get("enabled", True))})
            if label == click:
                target = cid
        result.update(ok=True, id=str(props.Get(ITEM_IFACE, "Id")), menu=entries,
                      icon=str(props.Get(ITEM_IFACE, "IconName")))
        print(json.dumps(result), flush=True)
        if target is not None:
            menu.Event(target, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
        loop.quit()

    # The object first, then the name: a running item re-registers the moment the
    # name appears.
    watcher = Watcher(bus, on_item)
    bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    watcher.StatusNotifierHostRegistered()
    print("ready", flush=True)
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    sys.exit(0 if result["ok"] else 1)


if __name__ == "__main__":
    main()
