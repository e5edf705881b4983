#!/usr/bin/env python3
"""Moves and clicks the pointer through the X test extension, for screenshots.

    screenshot_pointer.py click X Y      press and release the left button at X, Y
    screenshot_pointer.py wheel N        N wheel steps at the pointer (negative: up)
"""
import ctypes
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                      ctypes.c_ulong]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the X display")


def button(number):
    xtst.XTestFakeButtonEvent(display, number, 1, 0)
    x11.XFlush(display)
    time.sleep(0.03)
    xtst.XTestFakeButtonEvent(display, number, 0, 0)
    x11.XFlush(display)
    time.sleep(0.03)


action = sys.argv[1]
if action == "click":
    xtst.XTestFakeMotionEvent(display, -1, int(sys.argv[2]), int(sys.argv[3]), 0)
    x11.XFlush(display)
    time.sleep(0.2)
    button(1)
elif action == "wheel":
    steps = int(sys.argv[2])
    for _ in range(abs(steps)):
        button(4 if steps < 0 else 5)
else:
    sys.exit("unknown action " + action)
