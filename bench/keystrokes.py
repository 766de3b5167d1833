#!/usr/bin/python3
"""Types into the real program's window through XTEST and records when each
key went out, for bench/big_library.sh:
    keystrokes.py WINDOW_ID OUT_FILE TEXT...
Each TEXT is typed a key at a time, then erased with BackSpace, one key every
PAUSE seconds (default 0.4), so that each keystroke's frame has ended before
the next key. OUT_FILE gets one line per key: the milliseconds
(CLOCK_REALTIME) when the X server had taken it, and the key.
Needs python3-xlib (Debian's /usr/bin/python3)."""
import os
import sys
import time

from Xlib import X, XK, display
from Xlib.ext import xtest


def main():
    wid = int(sys.argv[1])
    out = sys.argv[2]
    texts = sys.argv[3:]
    pause = float(os.environ.get("PAUSE", "0.4"))
    d = display.Display()
    window = d.create_resource_object("window", wid)
    window.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()

    def press(key):
        name = {" ": "space"}.get(key, key)
        code = d.keysym_to_keycode(XK.string_to_keysym(name))
        xtest.fake_input(d, X.KeyPress, code)
        xtest.fake_input(d, X.KeyRelease, code)
        d.sync()  # the server has both events once this returns
        return time.clock_gettime(time.CLOCK_REALTIME) * 1000.0

    with open(out, "w") as log:
        for text in texts:
            keys = list(text) + ([] if os.environ.get("KEEP") else ["BackSpace"] * len(text))
            for key in keys:
                sent = press(key)
                log.write(f"{sent:.1f} {key}\n")
                log.flush()
                time.sleep(pause)


if __name__ == "__main__":
    main()
