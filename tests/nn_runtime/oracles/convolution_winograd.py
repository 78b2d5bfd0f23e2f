"""Case table of the Winograd 3x3 stride-1 drivers: torch conv2d in float64
on an input that is already padded (the drivers' caller pads), with and
without bias. The C++ test runs every case through each tile kind, packing,
thread count and block size; the tolerance follows from the kind there.

bottoms: [padded input (K, H + 2, W + 2), weights (M, K, 3, 3), bias (M,)];
top: the float64 result (M, H, W) rounded to float32, without bias (the test
adds the bias in float64 itself when it uses one)."""

import numpy as np
import torch
import torch.nn.functional as F

from vexa_export import Case, fixture


def conv_case(name, K, M, H, W, seed, large=False):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(K, H + 2, W + 2)).astype(np.float32)
    w = rng.uniform(-1.0, 1.0, size=(M, K, 3, 3)).astype(np.float32)
    b = rng.uniform(-1.0, 1.0, size=(M,)).astype(np.float32)
    top = F.conv2d(torch.from_numpy(x.astype(np.float64))[None],
                   torch.from_numpy(w.astype(np.float64)))[0].numpy()
    return Case(name, "Convolution", [x, w, b], top, large=large)


@fixture("convolution_winograd")
def convolution_winograd():
    return [
        # (K, M, output H, output W): few channels, every group size.
        conv_case("3 in, 5 out, 7x7", 3, 5, 7, 7, 1),
        conv_case("13 in, 7 out, 13x13", 13, 7, 13, 13, 2),
        # Packs by 4 in and out; heights and widths off every tile size.
        conv_case("8 in, 12 out, 29x7", 8, 12, 29, 7, 3),
        conv_case("16 in, 16 out, 13x29", 16, 16, 13, 29, 4),
        # One tile, of which one output is kept.
        conv_case("6 in, 9 out, 1x1", 6, 9, 1, 1, 5),
        # Two tiles of F(4,3), the second keeping one column.
        conv_case("12 in, 9 out, 3x5", 12, 9, 3, 5, 6),
        conv_case("64 in, 64 out, 56x56", 64, 64, 56, 56, 7, large=True),
    ]
