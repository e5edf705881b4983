#!/usr/bin/env python3
"""Prints the centre "x y" of a temperature callout card of the crossflow
drawing in a screenshot (PNG, read through imagemagick's convert as raw RGB).
The cards are the drawing's only areas of exactly #1C3445; they are found as
clusters of such pixels and counted from the left: the first is T6, the second
the stator, the third T3 (design lefts 220, 480, 560 ...).

    screenshot_callout.py shot.png [n]    (n counts from 0; 2 = T3 by default)
"""
import subprocess
import sys

CARD = (0x1C, 0x34, 0x45)
CELL = 6  # pixels of one cluster cell

path = sys.argv[1]
wanted = int(sys.argv[2]) if len(sys.argv) > 2 else 2
size = subprocess.run(["identify", "-format", "%w %h", path], check=True,
                      capture_output=True, text=True).stdout.split()
width, height = int(size[0]), int(size[1])
raw = subprocess.run(["convert", path, "rgb:-"], check=True, capture_output=True).stdout

cells = set()
for y in range(0, height, 2):
    row = y * width * 3
    for x in range(0, width, 2):
        i = row + 3 * x
        if (raw[i], raw[i + 1], raw[i + 2]) == CARD:
            cells.add((x // CELL, y // CELL))

boxes = []
seen = set()
for start in cells:
    if start in seen:
        continue
    stack, members = [start], []
    seen.add(start)
    while stack:
        cx, cy = stack.pop()
        members.append((cx, cy))
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                n = (cx + dx, cy + dy)
                if n in cells and n not in seen:
                    seen.add(n)
                    stack.append(n)
    if len(members) >= 12:  # a card, not a stray pixel
        xs = [m[0] for m in members]
        ys = [m[1] for m in members]
        boxes.append((min(xs) * CELL, min(ys) * CELL, (max(xs) + 1) * CELL, (max(ys) + 1) * CELL))

boxes.sort()
if len(boxes) <= wanted:
    sys.exit("found %d callout cards, not %d" % (len(boxes), wanted + 1))
left, top, right, bottom = boxes[wanted]
print((left + right) // 2, (top + bottom) // 2)
