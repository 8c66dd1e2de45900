#!/usr/bin/python3
# A stand-in for the systemd user manager on a private session bus: answers
# the Manager methods the launcher calls and records each call, one line of
# its name and arguments in the file given, for the launcher's tests.
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

MANAGER = "org.freedesktop.systemd1.Manager"
JOB = "/org/freedesktop/systemd1/job/1"


class Manager(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/systemd1")
        self.record = record

    def note(self, *words):
        with open(self.record, "a") as f:
            f.write(" ".join(str(w) for w in words) + "\n")

    @dbus.service.method(MANAGER, in_signature="asbb", out_signature="ba(sss)")
    def EnableUnitFiles(self, files, runtime, force):
        self.note("EnableUnitFiles", *files)
        return (True, dbus.Array([], signature="(sss)"))

    @dbus.service.method(MANAGER, in_signature="asb", out_signature="a(sss)")
    def DisableUnitFiles(self, files, runtime):
        self.note("DisableUnitFiles", *files)
        return dbus.Array([], signature="(sss)")

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Reload(self):
        self.note("Reload")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        self.note("StartUnit", name, mode)
        return dbus.ObjectPath(JOB)

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def RestartUnit(self, name, mode):
        self.note("RestartUnit", name, mode)
        return dbus.ObjectPath(JOB)

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        self.note("StopUnit", name, mode)
        return dbus.ObjectPath(JOB)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.systemd1", bus)
    manager = Manager(bus, sys.argv[1])
    print("ready", flush=True)
    GLib.MainLoop().run()


main()
