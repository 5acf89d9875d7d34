#!/usr/bin/python3
# A plain program of none of the host's code that makes the kind of virtual monitor the host makes, as
# any remote-desktop program would: one remote-desktop session with a screen-cast session linked to
# it and a RecordVirtual stream, a GStreamer pipewiresrc consumer that fixes the monitor's size, and
# its own layout (the virtual monitor primary with the others moved aside, then alone) applied once a
# size shows; at the end the first monitor it found is put back alone, and the session stopped.
#   plain_record_virtual.py WxH [WxH ...]
# One session through the sizes given (each held a second); prints one line a step and "done" at the
# end, or "failed: WHY" with exit status 1.
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

RD, SC, DC = "org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.DisplayConfig"
physical = ""
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
context = GLib.MainContext.default()


def say(text):
    print(text, flush=True)


def fail(why):
    say("failed: " + why)
    sys.exit(1)


def call(name, path, interface, method, args=None, reply=None):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()


def pump(seconds, done=lambda: False):
    until = time.monotonic() + seconds
    while time.monotonic() < until and not done():
        context.iteration(False)
        time.sleep(0.01)
    return done()


def state():
    return call(DC, "/org/gnome/Mutter/DisplayConfig", DC, "GetCurrentState", None,
                "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})")


def current_mode(monitor):
    for mode in monitor[1]:
        if mode[6].get("is-current"):
            return mode
    return None


def usable_mode(monitor):
    """Its current mode, else (switched off) its preferred one."""
    preferred = [mode for mode in monitor[1] if mode[6].get("is-preferred")]
    return current_mode(monitor) or (preferred or monitor[1])[0]


def apply(layout):
    """layout: [(connector, x, y, primary)], each at its current mode and scale 1."""
    serial, monitors, _, _ = state()
    modes = {m[0][0]: usable_mode(m) for m in monitors}
    logical = []
    for connector, x, y, primary in layout:
        mode = modes.get(connector)
        if not mode:
            fail("no mode for " + connector)
        logical.append((x, y, 1.0, 0, primary, [(connector, mode[0], {})]))
    call(DC, "/org/gnome/Mutter/DisplayConfig", DC, "ApplyMonitorsConfig",
         GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, logical, {})))


def physical_width():
    return [usable_mode(m)[1] for m in state()[1] if m[0][0] == physical][0]


def shown_at(before, width, height):
    """The connector of a monitor not in `before` lit at width×height, or None."""
    _, monitors, logical, _ = state()
    lit = {spec[0] for lm in logical for spec in lm[5]}
    for monitor in monitors:
        connector = monitor[0][0]
        mode = current_mode(monitor)
        if connector not in before and connector in lit and mode and (mode[1], mode[2]) == (width, height):
            return connector
    return None


def consumer(node, width, height):
    return subprocess.Popen(["gst-launch-1.0", "-q", "pipewiresrc", "path=%d" % node, "always-copy=true", "!",
                             "video/x-raw,width=%d,height=%d" % (width, height), "!", "fakesink", "sync=false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    sizes = [tuple(int(side) for side in arg.split("x")) for arg in sys.argv[1:]]
    if not sizes:
        fail("no size")
    _, monitors, logical, _ = state()
    before = {m[0][0] for m in monitors}
    global physical
    physical = logical[0][5][0][0]
    rd_path = call(RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", None, "(o)")[0]
    session_id = call(RD, rd_path, "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", (RD + ".Session", "SessionId")), "(v)")[0]
    sc_path = call(SC, "/org/gnome/Mutter/ScreenCast", SC, "CreateSession",
                   GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)), "(o)")[0]
    stream = call(SC, sc_path, SC + ".Session", "RecordVirtual",
                  GLib.Variant("(a{sv})", ({"cursor-mode": GLib.Variant("u", 2)},)), "(o)")[0]
    node = {}
    bus.signal_subscribe(SC, SC + ".Stream", "PipeWireStreamAdded", stream, None, Gio.DBusSignalFlags.NONE,
                         lambda *a: node.setdefault("id", a[5].unpack()[0]))
    call(RD, rd_path, RD + ".Session", "Start")
    if not pump(10, lambda: "id" in node):
        fail("no PipeWire node")
    say("node %d" % node["id"])
    running = None
    for index, (width, height) in enumerate(sizes):
        if running:
            running.terminate()
            running.wait()
        running = consumer(node["id"], width, height)
        connector = None
        if not pump(10, lambda: shown_at(before, width, height) is not None):
            fail("no monitor at %dx%d" % (width, height))
        connector = shown_at(before, width, height)
        if index == 0:
            # Its own layout: first beside the physical monitor, then alone.
            apply([(connector, 0, 0, True), (physical, width, 0, False)])
            pump(0.2)
        apply([(connector, 0, 0, True)])
        say("shown %s %dx%d" % (connector, width, height))
        pump(1.0)
    # The first monitor back at the origin, primary, before the session goes.
    apply([(physical, 0, 0, True), (connector, physical_width(), 0, False)])
    pump(0.2)
    call(RD, rd_path, RD + ".Session", "Stop")
    running.terminate()
    running.wait()
    pump(0.5, lambda: shown_at(before, *sizes[-1]) is None)
    say("done")


if __name__ == "__main__":
    main()
