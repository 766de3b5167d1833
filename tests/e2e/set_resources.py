#!/usr/bin/env python3
"""Sets the X server's resource database (the root window's RESOURCE_MANAGER
property) to the given text, as `xrdb` does for a desktop: programs read it
when they connect.  Usage: set_resources.py 'Xft.dpi: 144'"""
import ctypes
import ctypes.util
import sys

x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

XA_STRING = 31
PROP_MODE_REPLACE = 0

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
text = (sys.argv[1] + "\n").encode()
atom = x11.XInternAtom(display, b"RESOURCE_MANAGER", 0)
x11.XChangeProperty(display, x11.XDefaultRootWindow(display), atom, XA_STRING, 8, PROP_MODE_REPLACE, text, len(text))
x11.XSync(display, 0)
x11.XCloseDisplay(display)
