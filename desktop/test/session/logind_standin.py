# A stand-in for logind's Inhibit on a private bus: each call and each lock
# released (its descriptor closed by every holder) is one line of the record.
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
record = sys.argv[1]


def note(line):
    with open(record, "a") as f:
        f.write(line + "\n")


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        r, w = os.pipe()
        note(f"inhibit {what}|{who}|{why}|{mode}")

        def gone(fd, condition):
            note(f"released {what}")
            os.close(fd)
            return False

        GLib.io_add_watch(r, GLib.IO_HUP | GLib.IO_ERR, gone)
        fd = dbus.types.UnixFd(w)
        os.close(w)
        return fd


bus = dbus.SystemBus()
name = dbus.service.BusName("org.freedesktop.login1", bus)
Manager(bus, "/org/freedesktop/login1")
note("ready")
GLib.MainLoop().run()
