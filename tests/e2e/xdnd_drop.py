#!/usr/bin/python3
"""Drops files onto an X11 window the way a file manager does, through the
XDND protocol (version 5): enter with the type text/uri-list, a position
over the window, the drop, then the file list handed over through the
XdndSelection selection, until the target says it has finished.
Usage: xdnd_drop.py WINDOW_ID X Y PATH...  (X, Y: a point in the window)"""
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display, protocol


def main():
    target_id = int(sys.argv[1], 0)
    x, y = int(sys.argv[2]), int(sys.argv[3])
    paths = sys.argv[4:]
    uris = "".join("file://" + urllib.parse.quote(p) + "\r\n" for p in paths).encode()

    d = display.Display()
    atom = lambda name: d.intern_atom(name)
    root = d.screen().root
    target = d.create_resource_object("window", target_id)
    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
    uri_list = atom("text/uri-list")
    selection = atom("XdndSelection")

    aware = target.get_full_property(atom("XdndAware"), Xatom.ATOM)
    if aware is None:
        sys.exit("the window does not accept drops (no XdndAware)")
    version = min(5, aware.value[0])

    def send(name, data):
        ev = protocol.event.ClientMessage(window=target, client_type=atom(name), data=(32, data))
        target.send_event(ev)
        d.flush()

    source.set_selection_owner(selection, X.CurrentTime)
    origin = target.translate_coords(root, 0, 0)
    at = ((x - origin.x) << 16) | (y - origin.y)
    send("XdndEnter", [source.id, version << 24, uri_list, 0, 0])
    send("XdndPosition", [source.id, 0, at, X.CurrentTime, atom("XdndActionCopy")])

    dropped = False
    deadline = time.time() + 10
    while time.time() < deadline:
        if not d.pending_events():
            time.sleep(0.01)
            continue
        ev = d.next_event()
        if ev.type == X.ClientMessage and ev.client_type == atom("XdndStatus"):
            if not ev.data[1][1] & 1:
                sys.exit("the window refused the drop")
            if not dropped:
                send("XdndDrop", [source.id, 0, X.CurrentTime, 0, 0])
                dropped = True
        elif ev.type == X.SelectionRequest:
            requestor = ev.requestor
            prop = ev.property or ev.target
            if ev.target == uri_list:
                requestor.change_property(prop, uri_list, 8, uris)
            else:
                prop = X.NONE
            notify = protocol.event.SelectionNotify(time=ev.time, requestor=requestor, selection=ev.selection,
                                                    target=ev.target, property=prop)
            requestor.send_event(notify)
            d.flush()
        elif ev.type == X.ClientMessage and ev.client_type == atom("XdndFinished"):
            print("dropped %d paths" % len(paths))
            return
    sys.exit("no XdndFinished from the window within 10 s")


main()
