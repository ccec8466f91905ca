#!/usr/bin/python3
"""What a person sees on the X display, for the whole-program tests.

  xwin.py windows PID            JSON list of the top-level windows of PID (viewable or not)
  xwin.py tray-ready             exit 0 when a system tray owns the selection, 1 otherwise
  xwin.py tray-icons PID         JSON list of the windows of PID docked in another client's
                                 window (the tray host's): the tray icon once it is embedded
  xwin.py close WID              ask the window to close, as the window manager's close button does
  xwin.py shot WID OUT.png       the window's pixels as a PNG
  xwin.py key WID KEYS           focus the window and type a shortcut through XTEST, e.g. ctrl+q
  xwin.py launch-visible TIMEOUT -- CMD...
                                 start CMD, print the milliseconds until one of its windows is
                                 viewable, then end it with SIGTERM and reap it

DISPLAY selects the display. No window manager is needed: top-level windows are the root's
children and carry _NET_WM_PID (Qt sets it).
"""
import json
import os
import signal
import struct
import subprocess
import sys
import time
import zlib

from Xlib import X, Xatom, display, error, protocol


def atom(d, name):
    return d.intern_atom(name)


def window_pid(d, w):
    try:
        prop = w.get_full_property(atom(d, "_NET_WM_PID"), Xatom.CARDINAL)
    except error.XError:
        return None
    return prop.value[0] if prop and len(prop.value) else None


def window_title(d, w):
    try:
        prop = w.get_full_property(atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"))
        if prop and prop.value:
            v = prop.value
            return v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)
        name = w.get_wm_name()
        return name if isinstance(name, str) else (name or b"").decode("latin-1")
    except error.XError:
        return ""


def toplevels(d, pid):
    out = []
    # query_tree lists the root's children bottom to top.
    for depth, w in enumerate(d.screen().root.query_tree().children):
        if window_pid(d, w) != pid:
            continue
        try:
            attrs = w.get_attributes()
            geo = w.get_geometry()
        except error.XError:
            continue
        out.append({
            "id": w.id,
            "title": window_title(d, w),
            "viewable": attrs.map_state == X.IsViewable,
            "stack": depth,
            "x": geo.x, "y": geo.y, "width": geo.width, "height": geo.height,
        })
    return out


def tray_ready(d):
    sel = atom(d, "_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())
    return d.get_selection_owner(sel) != X.NONE


def docked(d, pid):
    """PID's windows under a top-level window that is not its own."""
    out = []

    def walk(w, host_pid):
        try:
            children = w.query_tree().children
        except error.XError:
            return
        for child in children:
            if window_pid(d, child) == pid and host_pid != pid:
                try:
                    attrs = child.get_attributes()
                    geo = child.get_geometry()
                except error.XError:
                    continue
                out.append({"id": child.id, "viewable": attrs.map_state == X.IsViewable,
                            "width": geo.width, "height": geo.height})
            walk(child, host_pid)

    for top in d.screen().root.query_tree().children:
        walk(top, window_pid(d, top))
    return out


def close(d, wid):
    w = d.create_resource_object("window", wid)
    protocols = atom(d, "WM_PROTOCOLS")
    delete = atom(d, "WM_DELETE_WINDOW")
    ev = protocol.event.ClientMessage(window=w, client_type=protocols,
                                      data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=X.NoEventMask)
    d.sync()


def key(d, wid, combo):
    from Xlib import XK
    from Xlib.ext import xtest
    w = d.create_resource_object("window", wid)
    w.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()
    names = {"ctrl": "Control_L", "shift": "Shift_L", "alt": "Alt_L"}
    codes = [d.keysym_to_keycode(XK.string_to_keysym(names.get(k, k))) for k in combo.split("+")]
    for c in codes:
        xtest.fake_input(d, X.KeyPress, c)
    for c in reversed(codes):
        xtest.fake_input(d, X.KeyRelease, c)
    d.sync()


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def shot(d, wid, path):
    w = d.create_resource_object("window", wid)
    geo = w.get_geometry()
    # Read from the root: without a compositor the window's pixels are on the screen.
    pos = w.translate_coords(d.screen().root, 0, 0)
    x, y = -pos.x, -pos.y
    img = d.screen().root.get_image(x, y, geo.width, geo.height, X.ZPixmap, 0xFFFFFFFF)
    data = img.data if isinstance(img.data, bytes) else bytes(img.data, "latin-1")
    stride = len(data) // geo.height
    rows = []
    for r in range(geo.height):
        line = data[r * stride:r * stride + geo.width * 4]
        # 32-bit ZPixmap on a little-endian server: B, G, R, pad.
        rgb = bytearray(geo.width * 3)
        rgb[0::3] = line[2::4]
        rgb[1::3] = line[1::4]
        rgb[2::3] = line[0::4]
        rows.append(bytes(rgb))
    with open(path + ".tmp", "wb") as f:
        f.write(png(geo.width, geo.height, rows))
    os.replace(path + ".tmp", path)


def launch_visible(timeout, cmd):
    d = display.Display()
    start = time.monotonic()
    child = subprocess.Popen(cmd)
    elapsed = None
    try:
        while time.monotonic() - start < timeout and child.poll() is None:
            # A real window, not a tray icon on its way into the tray.
            if any(w["viewable"] and w["width"] >= 200 and w["height"] >= 200
                   for w in toplevels(d, child.pid)):
                elapsed = (time.monotonic() - start) * 1000.0
                break
            time.sleep(0.002)
    finally:
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    if elapsed is None:
        print(json.dumps({"error": "no window became visible", "status": child.returncode}))
        return 1
    print(json.dumps({"ms": elapsed, "status": child.returncode}))
    return 0


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    cmd = argv[0]
    if cmd == "launch-visible":
        return launch_visible(float(argv[1]), argv[argv.index("--") + 1:])
    d = display.Display()
    if cmd == "windows":
        print(json.dumps(toplevels(d, int(argv[1]))))
    elif cmd == "tray-ready":
        return 0 if tray_ready(d) else 1
    elif cmd == "tray-icons":
        print(json.dumps(docked(d, int(argv[1]))))
    elif cmd == "close":
        close(d, int(argv[1]))
    elif cmd == "key":
        key(d, int(argv[1]), argv[2])
    elif cmd == "shot":
        shot(d, int(argv[1]), argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
