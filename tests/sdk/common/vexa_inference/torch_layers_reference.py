"""PyTorch's results for the torch layer types of the inference adapter.

Reads one case per line on standard input:
    OP DIMS W H D C HEX_A [HEX_B]
with OP one of rfft, irfft, real, imag, std; the inputs as little-endian
float32 in channel, depth, row, column order (D is 1 for 3-D tensors). Writes
one line per case: the expected output in the same order and encoding.

rfft and irfft run along H with norm="forward" (forward scaled by 1/N,
inverse unscaled). A complex tensor of C' channels holds its real parts in
channels 0..C'-1 and its imaginary parts in channels C'..2C'-1.
"""
import sys

import numpy as np
import torch


def tensor(hex_text, c, d, h, w):
    values = np.frombuffer(bytes.fromhex(hex_text), dtype='<f4').astype(np.float32)
    return torch.from_numpy(values.reshape(c, d, h, w).copy())


def run(op, c, d, h, w, a, b):
    if op == 'rfft':
        spectrum = torch.fft.rfft(a.double(), dim=2, norm='forward')
        return torch.cat([spectrum.real, spectrum.imag], dim=0)
    if op == 'irfft':
        half = c // 2
        za = torch.complex(a[:half].double(), a[half:2 * half].double())
        zb = torch.complex(b[:half].double(), b[half:2 * half].double())
        return torch.fft.irfft(za * zb, n=2 * h - 2, dim=2, norm='forward')
    if op == 'real':
        # One channel holds no imaginary half: the SDK answers the input.
        return a[:c // 2] if c > 1 else a
    if op == 'imag':
        return a[c // 2:2 * (c // 2)] if c > 1 else torch.zeros_like(a)
    if op == 'std':
        if h == 1:
            return torch.zeros(c, d, 1, w)
        return torch.std(a.double(), dim=2, unbiased=True, keepdim=True)
    raise ValueError(op)


def main():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        op = parts[0]
        _, w, h, d, c = (int(x) for x in parts[1:6])
        a = tensor(parts[6], c, d, h, w)
        b = tensor(parts[7], c, d, h, w) if len(parts) > 7 else None
        out = run(op, c, d, h, w, a, b)
        print(out.to(torch.float32).numpy().astype('<f4').tobytes().hex(), flush=True)


if __name__ == '__main__':
    main()
