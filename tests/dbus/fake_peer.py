#!/usr/bin/python3
# A stand-in systemd/PackageKit on a private bus, for faults the real services
# cannot be made to show. Usage: fake_peer.py ADDRESS MODE; prints "ready" once
# its names are owned, then "call MEMBER" as each method call comes and
# "signals sent" once the bus has taken what it sent after GetUpdates (lines
# that find the pipe full are dropped).
import os
import sys

import dbus
import dbus.lowlevel as low
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

address, mode = sys.argv[1], sys.argv[2]
DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
loop = GLib.MainLoop()

TX = "/org/freedesktop/PackageKit/tx1"
TXI = "org.freedesktop.PackageKit.Transaction"


def signal(path, iface, member, sig="", *args):
    m = low.SignalMessage(path, iface, member)
    if sig:
        m.append(*args, signature=sig)
    bus.send_message(m)


def reply(call, sig="", *args):
    r = low.MethodReturnMessage(call)
    if sig:
        r.append(*args, signature=sig)
    bus.send_message(r)


def error(call, name, text=None):
    bus.send_message(low.ErrorMessage(call, name, text))


def package(pid, path=TX, info=2):
    signal(path, TXI, "Package", "uss", info, pid, "summary")


EXIT_SUCCESS = 1
STATUS_RUNNING = 9
STATUS_WAITING_FOR_AUTH = 31


def finished(path=TX):
    signal(path, TXI, "Finished", "uu", EXIT_SUCCESS, 10)


def status(value):
    signal(TX, "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as", TXI,
           {"Status": dbus.UInt32(value)}, [])


def say(line):
    try:
        os.write(1, (line + "\n").encode())
    except (BlockingIOError, BrokenPipeError):
        pass


# The bus handles a connection's messages in order: once it has answered
# this, it has passed on every signal sent before.
def signals_sent():
    bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetId", "", [])
    say("signals sent")


def after_get_updates():
    signals()
    signals_sent()
    return False


def signals():
    if mode == "pk-never-finish":
        package("alpha;1.0;all;x")
        package("")
        package(";2.0;all;x")
        package("beta;1.0;all;x")
        package("beta;1.1;all;x")  # the later one wins
        package("other;1.0;all;x", path="/org/freedesktop/PackageKit/tx2")
        signal(TX, TXI, "Package", "u", 2)  # fewer than two arguments
        signal(TX, TXI, "ItemProgress", "suu", "alpha;1.0;all;x", 1, 50)
        signal(TX, "org.example.Other", "Finished", "uu", 1, 1)
        finished(path="/org/freedesktop/PackageKit/tx2")
        signal(TX, TXI, "Package", "uus", 2, 7, "id not a string")
    elif mode == "pk-burst":
        finished()
    elif mode == "pk-error":
        package("alpha;1.0;all;x")
        signal(TX, TXI, "ErrorCode", "us", 3, "boom details")
        finished()
    elif mode == "pk-error-unknown":
        signal(TX, TXI, "ErrorCode", "u", 3)
        finished()
    elif mode == "pk-error-nonstring":
        signal(TX, TXI, "ErrorCode", "uu", 3, 4)
        finished()
    elif mode == "pk-die":
        package("alpha;1.0;all;x")
        package("gamma;3.0;all;x")
        GLib.timeout_add(200, lambda: sys.exit(0) or False)
    elif mode == "pk-watch-error":
        # authorized and running, then the backend fails
        status(STATUS_RUNNING)
        signal(TX, TXI, "ErrorCode", "us", 3, "refused")
        GLib.timeout_add(100, lambda: finished() or False)
    elif mode == "pk-watch-ok":
        GLib.timeout_add(100, lambda: finished() or False)
    elif mode.startswith("pk-update-"):
        package("alpha;2.0;all;x")
        finished()
    elif mode == "pk-refused":
        # polkit said no: the transaction never leaves the authorization stage
        status(STATUS_WAITING_FOR_AUTH)
        signal(TX, TXI, "ErrorCode", "us", 4, "not authorized")
        finished()
    elif mode == "pk-auth-slow":
        status(STATUS_WAITING_FOR_AUTH)
        GLib.timeout_add(300, lambda: status(STATUS_RUNNING) or False)
        GLib.timeout_add(400, lambda: finished() or False)
    elif mode == "pk-auth-never":
        status(STATUS_WAITING_FOR_AUTH)
    elif mode == "pk-watch-vanish":
        # accepted and running, then the daemon is gone (the bus stays)
        status(STATUS_RUNNING)
        GLib.timeout_add(200, lambda: sys.exit(0) or False)


# An update that PackageKit accepted: polkit refuses it, PackageKit leaves
# the bus before polkit decides, or polkit takes longer than the server waits;
# or it is authorized, then fails or never ends.
def after_update():
    if mode == "pk-update-refused":
        status(STATUS_WAITING_FOR_AUTH)
        signal(TX, TXI, "ErrorCode", "us", 4, "not authorized")
        finished()
        return False
    if mode == "pk-update-vanish":
        status(STATUS_WAITING_FOR_AUTH)
        GLib.timeout_add(100, lambda: sys.exit(0) or False)
        return False
    if mode == "pk-update-auth-late":
        status(STATUS_WAITING_FOR_AUTH)
        GLib.timeout_add(35000, lambda: status(STATUS_RUNNING) or finished() or False)
        return False
    status(STATUS_RUNNING)
    if mode == "pk-update-fails":
        signal(TX, TXI, "ErrorCode", "us", 3, "dependency problem")
        finished()
    return False


calls = {"CreateTransaction": 0, "GetUpdates": 0}


def numbered(call, iface, member, path):
    """pk-numbered: a transaction path of its own each time; the k-th GetUpdates
    lists alpha at version 1.k and finishes after 1.5 s, a refresh after 0.1 s."""
    if member == "CreateTransaction":
        calls[member] += 1
        return reply(call, "o", "/org/freedesktop/PackageKit/tx%d" % calls[member])
    if iface == TXI and member == "GetUpdates":
        calls[member] += 1
        reply(call)
        package("alpha;1.%d;all;x" % calls[member], path=path)
        GLib.timeout_add(1500, lambda: finished(path) or False)
        return
    if iface == TXI and member == "RefreshCache":
        reply(call)
        GLib.timeout_add(100, lambda: finished(path) or False)
        return
    error(call, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method " + member)


def handle(call):
    iface, member, path = call.get_interface(), call.get_member(), call.get_path()
    args = call.get_args_list()
    say("call " + member)
    if mode == "silent":
        return  # never answers anything
    if mode == "pk-numbered":
        return numbered(call, iface, member, path)
    if member == "CreateTransaction":
        return reply(call, "o", TX)
    if iface == TXI and member in ("GetUpdates", "UpdatePackages", "RefreshCache"):
        if mode == "pk-burst":
            for i in range(1000):
                package("pkg%d;1.%d;all;x" % (i % 500, i))
        reply(call)
        if mode.startswith("pk-update-") and member == "UpdatePackages":
            GLib.idle_add(after_update)
        else:
            GLib.idle_add(after_get_updates)
        return
    # systemd stand-in with odd property types
    if member == "GetUnit":
        return error(call, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded." % args[0])
    if member == "LoadUnit":
        if args[0] == "noarg.service":
            return error(call, "org.example.NoArgs")
        return reply(call, "o", "/org/freedesktop/systemd1/unit/odd")
    if member == "Get" and iface == "org.freedesktop.DBus.Properties":
        prop = args[1]
        if prop == "ActiveState":
            return reply(call, "v", dbus.Int32(5, variant_level=1))
        if prop == "SubState":
            return reply(call, "v", dbus.String("weird", variant_level=1))
        if prop == "LoadState":
            return reply(call, "v", dbus.String("loaded", variant_level=1))
        if prop == "NextElapseUSecRealtime":
            return reply(call, "v", dbus.UInt32(7, variant_level=1))
        if prop == "LastTriggerUSec":
            return error(call, "org.freedesktop.DBus.Error.UnknownProperty", "no such property")
    if member in ("StartUnit", "StopUnit", "RestartUnit"):
        return reply(call, "s", "not a path")
    error(call, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method " + member)


def on_message(connection, msg):
    if isinstance(msg, low.MethodCallMessage) and msg.get_destination() != "org.freedesktop.DBus":
        handle(msg)
        return low.HANDLER_RESULT_HANDLED
    return low.HANDLER_RESULT_NOT_YET_HANDLED


bus.add_message_filter(on_message)
for name in ("org.freedesktop.PackageKit", "org.freedesktop.systemd1"):
    bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
print("ready", flush=True)
os.set_blocking(1, False)
loop.run()
