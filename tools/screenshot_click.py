#!/usr/bin/env python3
"""Clicks a navigation destination (the second unless a third argument gives
its index, 0 to 3) of a full-screen client window through the X test
extension: the pointer first rests in the bottom band so the bar comes back,
then presses and releases over the destination. With "at X Y" it clicks at
that point instead; with "wheel N" it turns the wheel N notches at the pointer
(negative: up); with "keys NAME ..." it presses and releases those keys (X key
names: Right, Tab, Return) to the window that has the keyboard."""
import ctypes
import sys
import time

BAR_MAX_WIDTH = 780
EDGE = 8
BAR_HEIGHT = 54

keys = sys.argv[1] == "keys"
if keys:
    names = sys.argv[2:]
    sys.argv[1:] = ["0", "0"]
wheel = sys.argv[1] == "wheel"
if wheel:
    # "wheel N": no size; the pointer stays where it is.
    sys.argv[1:2] = ["0", "0"]
at = sys.argv[1] == "at"
if at:
    # "at X Y": a plain click at that point of the screen.
    sys.argv.pop(1)
width, height = int(sys.argv[1]), int(sys.argv[2])
index = int(sys.argv[3]) if len(sys.argv) > 3 and not at else 1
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

if keys:
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    for name in names:
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode()))
        if not code:
            sys.exit("no key " + name)
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
        x11.XFlush(display)
        time.sleep(0.15)
    sys.exit(0)

if wheel:
    notches = int(sys.argv[3])
    for _ in range(abs(notches)):
        button = 4 if notches < 0 else 5
        xtst.XTestFakeButtonEvent(display, button, 1, 0)
        xtst.XTestFakeButtonEvent(display, button, 0, 0)
        x11.XFlush(display)
        time.sleep(0.03)
    sys.exit(0)

if at:
    xtst.XTestFakeMotionEvent(display, -1, width, height, 0)
    x11.XFlush(display)
    time.sleep(0.3)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    x11.XFlush(display)
    sys.exit(0)

bar_width = min(BAR_MAX_WIDTH, width - 2 * EDGE)
x = (width - bar_width) // 2 + bar_width * (2 * index + 1) // 8
y = height - EDGE - BAR_HEIGHT // 2
for step in range(6):
    xtst.XTestFakeMotionEvent(display, -1, x, y - 10 + 2 * step, 0)
    x11.XFlush(display)
    time.sleep(0.1)
time.sleep(0.4)  # the bar fades in over 160 ms
xtst.XTestFakeButtonEvent(display, 1, 1, 0)
xtst.XTestFakeButtonEvent(display, 1, 0, 0)
x11.XFlush(display)
# Leave the pointer in the middle of the content so the bar hides again.
time.sleep(0.2)
xtst.XTestFakeMotionEvent(display, -1, width // 2, height // 3, 0)
x11.XFlush(display)
