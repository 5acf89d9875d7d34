#!/usr/bin/python3
# A GTK 3 window over its whole monitor, on the Wayland display of its environment, that prints each
# pointer motion and scroll event it receives, one line each, at once:
#   shown
#   motion X Y
#   scroll smooth DX DY stop=0|1 source=SOURCE    (deltas as GTK gives them: a wheel step is 1)
#   scroll DIRECTION source=SOURCE                (a wheel's step: up, down, left, right)
#   button press|release N at=MICROSECONDS        (when GTK handed it over, CLOCK_MONOTONIC)
# SOURCE is the scrolling device's kind as GTK names it (touchpad for a finger, mouse for a wheel).
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def say(text):
    print(text, flush=True)


def source_of(event):
    device = event.get_source_device()
    return device.get_source().value_nick if device else "none"


def on_motion(_widget, event):
    say("motion %.1f %.1f" % (event.x, event.y))
    return False


def on_scroll(_widget, event):
    smooth, dx, dy = event.get_scroll_deltas()
    if smooth:
        say("scroll smooth %.6f %.6f stop=%d source=%s"
            % (dx, dy, int(event.is_scroll_stop_event()), source_of(event)))
    else:
        _, direction = event.get_scroll_direction()
        say("scroll %s source=%s" % (direction.value_nick, source_of(event)))
    return True


def on_button(_widget, event):
    kind = "press" if event.type == Gdk.EventType.BUTTON_PRESS else "release"
    if event.type in (Gdk.EventType.BUTTON_PRESS, Gdk.EventType.BUTTON_RELEASE):
        say("button %s %d at=%d" % (kind, event.button, time.monotonic_ns() // 1000))
    return False


window = Gtk.Window(title="tavlo-scroll-log")
window.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.SCROLL_MASK
                  | Gdk.EventMask.SMOOTH_SCROLL_MASK | Gdk.EventMask.BUTTON_PRESS_MASK
                  | Gdk.EventMask.BUTTON_RELEASE_MASK)
window.connect("motion-notify-event", on_motion)
window.connect("scroll-event", on_scroll)
window.connect("button-press-event", on_button)
window.connect("button-release-event", on_button)
window.connect("destroy", Gtk.main_quit)
window.fullscreen()
window.show_all()
say("shown")
Gtk.main()
