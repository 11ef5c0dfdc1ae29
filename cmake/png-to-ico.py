#!/usr/bin/env python3
"""png-to-ico.py PNG ICO: wraps a PNG unchanged in a one-image ICO file (the
form Windows Vista and later read), for the executable's icon resource."""
import struct
import sys

png = open(sys.argv[1], "rb").read()
if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
    sys.exit("png-to-ico: %s is not a PNG" % sys.argv[1])
width, height = struct.unpack(">II", png[16:24])
if not (0 < width <= 256 and 0 < height <= 256):
    sys.exit("png-to-ico: %s is %dx%d; an icon is at most 256x256" % (sys.argv[1], width, height))
header = struct.pack("<HHH", 0, 1, 1)
# 256 is written as 0 in the one-byte size fields.
entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
with open(sys.argv[2], "wb") as out:
    out.write(header + entry + png)
