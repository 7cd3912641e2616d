#!/usr/bin/python3
"""A stand-in for logind on a private system bus: owns org.freedesktop.login1,
answers Inhibit with the write end of a pipe and logs when every copy of it is
closed, and emits PrepareForSleep / PrepareForShutdown when asked through its
own org.korvo.Test.Emit(name, value). Usage: login1_standin.py LOG"""
import os
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"
log_lock = threading.Lock()
log_file = open(sys.argv[1], "a", buffering=1)


def log(line):
    with log_lock:
        log_file.write(line + "\n")


def wait_released(read_end, serial):
    # The read end sees end-of-file once no write end is open anywhere.
    while os.read(read_end, 64):
        pass
    os.close(read_end)
    log("released %d" % serial)


class Manager(dbus.service.Object):
    serial = 0

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        Manager.serial += 1
        read_end, write_end = os.pipe()
        threading.Thread(target=wait_released, args=(read_end, Manager.serial),
                         daemon=True).start()
        log("inhibit %d %s %s %s" % (Manager.serial, what, who, mode))
        fd = dbus.types.UnixFd(write_end)  # holds a copy of its own
        os.close(write_end)
        return fd

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        log("PrepareForSleep %s" % bool(start))

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForShutdown(self, start):
        log("PrepareForShutdown %s" % bool(start))

    @dbus.service.method("org.korvo.Test", in_signature="sb")
    def Emit(self, name, value):
        getattr(self, name)(value)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
name = dbus.service.BusName("org.freedesktop.login1", bus)
Manager(bus, "/org/freedesktop/login1")
log("ready")
GLib.MainLoop().run()
