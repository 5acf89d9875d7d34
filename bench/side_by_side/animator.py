#!/usr/bin/python3
# The side-by-side benchmark's moving picture: a GTK 3 window that redraws itself at the display's pace,
# on X11 (an override-redirect window over the given rectangle, as no window manager runs there) or on
# Wayland (a fullscreen window, on the only monitor there is). Two kinds of content:
#   squares  twelve small squares bouncing over a still page
#   scroll   the whole page scrolling up four pixels a frame
# and in every frame a time marker at the top left: the moment the frame was drawn (CLOCK_MONOTONIC, in
# units of 100 µs, modulo 2^32), as 32 black-or-white cells after a white-black start pair, with the
# inverted cells in a second row for checking. A cell is 1/64 of the window's width, so a reader finds
# the marker at the same place in a stream of any scale. bench/side_by_side/time_marker.cpp reads it.
#
# animator.py squares|scroll [--x11 X Y W H]
import random
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402
import cairo  # noqa: E402

CELLS_PER_WIDTH = 64
BITS = 32


def page(width, height, seed=7):
    """A page twice the window's height of text-like rows of grey dashes on a light ground."""
    surface = cairo.ImageSurface(cairo.FORMAT_RGB24, width, height * 2)
    cr = cairo.Context(surface)
    cr.set_source_rgb(0.93, 0.93, 0.9)
    cr.paint()
    rng = random.Random(seed)
    y = 4
    while y < height * 2 - 16:
        x = 8
        while x < width - 40:
            w = rng.randint(6, 60)
            shade = rng.uniform(0.1, 0.5)
            cr.set_source_rgb(shade, shade, shade + rng.uniform(0, 0.2))
            cr.rectangle(x, y, w, 10)
            cr.fill()
            x += w + rng.randint(4, 12)
        y += 18
    return surface


class Animator(Gtk.Window):
    def __init__(self, content, x11_rect):
        super().__init__(type=Gtk.WindowType.POPUP if x11_rect else Gtk.WindowType.TOPLEVEL)
        self.content = content
        self.frame = 0
        self.next_report = 0
        self.page = None
        self.squares = []
        rng = random.Random(3)
        for _ in range(12):
            self.squares.append([rng.uniform(0, 1), rng.uniform(0, 1), rng.uniform(-0.006, 0.006),
                                 rng.uniform(-0.006, 0.006), (rng.random(), rng.random(), rng.random())])
        area = Gtk.DrawingArea()
        area.connect("draw", self.draw)
        self.add(area)
        if x11_rect:
            x, y, w, h = x11_rect
            self.move(x, y)
            self.set_default_size(w, h)
        else:
            self.fullscreen()
        self.connect("destroy", Gtk.main_quit)
        self.add_tick_callback(self.tick)
        self.show_all()

    def tick(self, widget, clock):
        self.queue_draw()
        # The frames drawn so far, once a second: the rate the desktop could show.
        now = time.monotonic()
        if now >= self.next_report:
            print("animator: %d frames at %.3f" % (self.frame, now), flush=True)
            self.next_report = now + 1
        return True

    def draw(self, widget, cr):
        width, height = widget.get_allocated_width(), widget.get_allocated_height()
        if self.page is None or self.page.get_width() != width or self.page.get_height() != height * 2:
            self.page = page(width, height)
            print("animator: size %dx%d" % (width, height), flush=True)
        self.frame += 1
        if self.content == "scroll":
            offset = (self.frame * 4) % height
            cr.set_source_surface(self.page, 0, -offset)
            cr.paint()
        else:
            cr.set_source_surface(self.page, 0, 0)
            cr.paint()
            side = max(16, width // 40)
            for s in self.squares:
                for axis in (0, 1):
                    s[axis] += s[axis + 2]
                    if s[axis] < 0 or s[axis] > 1:
                        s[axis + 2] = -s[axis + 2]
                        s[axis] = min(max(s[axis], 0), 1)
                cr.set_source_rgb(*s[4])
                cr.rectangle(s[0] * (width - side), height * 0.1 + s[1] * (height * 0.9 - side), side, side)
                cr.fill()
        self.marker(cr, width)
        return False

    def marker(self, cr, width):
        stamp = (time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 100_000) & 0xFFFFFFFF
        cell = width / CELLS_PER_WIDTH
        cells = [1, 0] + [(stamp >> (BITS - 1 - i)) & 1 for i in range(BITS)]
        for row in (0, 1):
            for i, bit in enumerate(cells):
                on = bit if row == 0 or i < 2 else 1 - bit
                cr.set_source_rgb(on, on, on)
                cr.rectangle(i * cell, row * cell, cell + 0.5, cell + 0.5)
                cr.fill()


def main():
    content = sys.argv[1] if len(sys.argv) > 1 else "squares"
    rect = None
    if "--x11" in sys.argv:
        at = sys.argv.index("--x11")
        rect = tuple(int(v) for v in sys.argv[at + 1:at + 5])
    Animator(content, rect)
    print("animator: drawing", flush=True)
    Gtk.main()


if __name__ == "__main__":
    main()
