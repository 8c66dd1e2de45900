# A StatusNotifierWatcher stand-in on the session bus, as a desktop's panel
# would run it. "watch RECORD": takes the watcher's name and notes each item
# that registers ("item SENDER PATH"). "click RECORD LABEL": as the panel
# would on a click, finds the menu entry of that label through the item's
# dbusmenu and sends it the "clicked" event.
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"


def note(record, line):
    with open(record, "a") as f:
        f.write(line + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.record = record
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append(f"{name}{path}")
        note(self.record, f"item {name} {path}")
        self.StatusNotifierItemRegistered(f"{name}{path}")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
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


def watch(record):
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, record)
    name = dbus.service.BusName(WATCHER, bus)
    watcher.StatusNotifierHostRegistered()
    note(record, "ready")
    GLib.MainLoop().run()
    del name


def find(layout, label):
    ident, props, children = layout
    if props.get("label") == label:
        return ident
    for child in children:
        found = find(child, label)
        if found is not None:
            return found
    return None


def click(record, label):
    bus = dbus.SessionBus()
    lines = [l.split() for l in open(record) if l.startswith("item ")]
    _, name, path = lines[-1]
    item = bus.get_object(name, path)
    menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    ident = find(layout, label)
    if ident is None:
        print(f"no entry {label}", file=sys.stderr)
        sys.exit(1)
    menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))


if sys.argv[1] == "watch":
    watch(sys.argv[2])
else:
    click(sys.argv[2], sys.argv[3])
