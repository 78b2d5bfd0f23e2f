#!/usr/bin/python3
"""Decodes words with the out-of-vocabulary model of pack_builder.py's pack.

    oov_oracle.py < candidate words, one a line

Two renderings of the same network: numpy in float32 with every dot
product summed in column order (np.cumsum), and torch.nn.GRUCell with the
same weights. Their hidden states must agree (within 1e-5) at every step.
For each outcome (a word that ends with "</s>", one that runs the full 20
steps, one that decodes a special symbol and is rejected) the first
candidate whose best logit leads the next by more than 1e-3 at every step
is printed as "kind word id id ...", so that a third rendering (the SDK's)
must give the same ids.
"""
import os
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pack_builder  # noqa: E402


def tensors():
    data = pack_builder.english_sections()[0x20007]
    pos = 0

    def u32():
        nonlocal pos
        value = struct.unpack_from("<I", data, pos)[0]
        pos += 4
        return value

    def text():
        nonlocal pos
        n = u32()
        value = data[pos:pos + n].decode()
        pos += n
        return value

    for _ in range(2):
        for _ in range(u32()):
            text()
    out = {}
    for _ in range(u32()):
        name = text()
        shape = [u32() for _ in range(u32())]
        count = struct.unpack_from("<Q", data, pos)[0]
        pos += 8
        out[name] = np.frombuffer(data, "<f4", count, pos).reshape(shape).copy()
        pos += 4 * count
    return out


def dot_rows(w, v):
    # Row sums in single precision, column by column.
    return np.cumsum((w * v[None, :]).astype(np.float32), axis=1, dtype=np.float32)[:, -1]


def gru_numpy(t, prefix, index, h):
    x = t[prefix + "emb"][index]
    gi = dot_rows(t[prefix + "w_ih"], x) + t[prefix + "b_ih"]
    gh = dot_rows(t[prefix + "w_hh"], h) + t[prefix + "b_hh"]
    one = np.float32(1)
    r = one / (one + np.exp(-(gi[:256] + gh[:256])))
    z = one / (one + np.exp(-(gi[256:512] + gh[256:512])))
    n = np.tanh(gi[512:] + r * gh[512:])
    return ((one - z) * n + z * h).astype(np.float32)


def cell(t, prefix):
    c = torch.nn.GRUCell(256, 256)
    with torch.no_grad():
        for name in ("w_ih", "w_hh", "b_ih", "b_hh"):
            getattr(c, {"w_ih": "weight_ih", "w_hh": "weight_hh", "b_ih": "bias_ih",
                        "b_hh": "bias_hh"}[name]).copy_(torch.from_numpy(t[prefix + name]))
    return c


def decode(t, cells, word):
    h = np.zeros(256, np.float32)
    th = torch.zeros(1, 256)
    margin = float("inf")

    def step(prefix, index):
        nonlocal h, th
        h = gru_numpy(t, prefix, index, h)
        with torch.no_grad():
            th = cells[prefix](torch.from_numpy(t[prefix + "emb"][index][None, :]), th)
        assert np.max(np.abs(th.numpy()[0] - h)) < 1e-5, "numpy and torch states differ"

    for c in word + "\0":
        step("enc_", 2 if c == "\0" else (ord(c) - ord("a") + 3 if "a" <= c <= "z" else 1))
    ids, index = [], 2
    for _ in range(20):
        step("dec_", index)
        logits = dot_rows(t["fc_w"], h) + t["fc_b"]
        order = np.argsort(-logits, kind="stable")
        margin = min(margin, float(logits[order[0]] - logits[order[1]]))
        best = int(order[0])
        if best == 3:
            return ("end" if ids else "rejected"), ids, margin
        if best < 4:
            return "rejected", [], margin
        ids.append(best)
        index = best
    return "full", ids, margin


def main():
    t = tensors()
    cells = {"enc_": cell(t, "enc_"), "dec_": cell(t, "dec_")}
    found = {}
    for word in sys.stdin.read().split():
        kind, ids, margin = decode(t, cells, word)
        if margin > 1e-3 and kind not in found:
            found[kind] = (word, ids)
        if len(found) == 3:
            break
    for kind in ("end", "full", "rejected"):
        if kind in found:
            print(kind, found[kind][0], *found[kind][1])


if __name__ == "__main__":
    main()
