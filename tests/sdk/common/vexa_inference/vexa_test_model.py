"""Writes a small network of the runtime's own layers, with numpy's results.

Usage: vexa_test_model.py FOLDER

FOLDER receives "net.param.txt" (the param text, its parameter blocks
scrambled as stored files have them) and "net.bin.raw" (the weight blob,
without the 32-byte prefix of stored files); both are plain: the caller
enciphers them. Standard output gets three lines of little-endian float32 in
hexadecimal: the input (c, h, w = 3, 5, 7), the expected "out" blob and the
expected "table" blob.

The net: data -> Padding (front 1, top 1, right 2, value 1.5) -> Crop (rows
1..4, columns 1 .. w+1) -> Flatten -> out; MemoryData table (6 x 2).
"""
import os
import sys

import numpy as np

SCRAMBLE_SEED = 0x5A
PARAM_MAGIC = 7767517

# (layer line, parameter text) in file order.
LAYERS = [
    ("Input data 0 1 data", "0=7 1=5 2=3"),
    ("Padding pad 1 1 data padded", "0=1 1=0 2=0 3=2 4=0 5=1.5 7=1 8=0"),
    ("Crop crop 1 1 padded cropped", "0=1 1=1 2=0 3=-233 4=4 5=-233 6=1"),
    ("Flatten flat 1 1 cropped out", ""),
    ("MemoryData table 0 1 table", "0=6 1=2"),
]
BLOB_COUNT = 5


def scramble(texts):
    """Each text byte at an odd position after a filler byte, XORed with a
    key that rises by one per byte through the whole file; upper-case hex."""
    key = SCRAMBLE_SEED
    blocks = []
    for text in texts:
        out = bytearray()
        for c in text.encode("ascii"):
            out.append((c * 7 + 3) & 0xFF)
            out.append(c ^ key)
            key = (key + 1) & 0xFF
        blocks.append(out.hex().upper())
    return blocks


def param_text():
    blocks = iter(scramble([p for _, p in LAYERS if p]))
    lines = [str(PARAM_MAGIC), "%d %d" % (len(LAYERS), BLOB_COUNT)]
    for record, params in LAYERS:
        if params:
            block = next(blocks)
            record += " =%d %s" % (len(block), block)
        lines.append(record)
    return "\n".join(lines) + "\n"


def main():
    folder = sys.argv[1]
    rng = np.random.default_rng(7)
    x = (rng.standard_normal((3, 5, 7)) * 4).astype(np.float32)
    table = rng.standard_normal(12).astype(np.float32)
    padded = np.pad(x, ((1, 0), (1, 0), (0, 2)), constant_values=np.float32(1.5))
    out = padded[:, 1:5, 1:8].reshape(-1)
    with open(os.path.join(folder, "net.param.txt"), "w") as f:
        f.write(param_text())
    with open(os.path.join(folder, "net.bin.raw"), "wb") as f:
        f.write(table.astype("<f4").tobytes())
    for a in (x, out, table):
        print(a.astype("<f4").tobytes().hex())


if __name__ == "__main__":
    main()
