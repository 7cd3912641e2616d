#!/usr/bin/env python3
"""A small window, titled "drag source", that offers URL (as a URI list and as
text) to whatever it is dragged onto, the way a link dragged out of a browser
is. When the drag ends it prints "dropped" or "refused REASON" and quits.
Usage: drag_source.py URL"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    url = sys.argv[1]
    outcome = {"refused": None}
    win = Gtk.Window(title="drag source")
    win.set_default_size(200, 200)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label=url))
    win.add(box)
    box.drag_source_set(
        Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY | Gdk.DragAction.LINK
    )
    box.drag_source_add_uri_targets()
    box.drag_source_add_text_targets()

    def give(_widget, _context, data, _info, _time):
        if data.get_target().name() == "text/uri-list":
            data.set_uris([url])
        else:
            data.set_text(url, -1)

    def failed(_widget, _context, result):
        outcome["refused"] = result.value_nick
        return False

    def ended(_widget, _context):
        refused = outcome["refused"]
        print("refused " + refused if refused else "dropped", flush=True)
        Gtk.main_quit()

    box.connect("drag-data-get", give)
    box.connect("drag-failed", failed)
    box.connect("drag-end", ended)
    win.connect("destroy", Gtk.main_quit)
    GLib.timeout_add_seconds(60, Gtk.main_quit)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
