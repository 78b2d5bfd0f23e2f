"""Case table of the int8 convolution drivers of the baseline class: the
exact int32 sums of an int8 convolution, summed by numpy in int64 on an input
that is already padded (the drivers' caller pads). The C++ test runs every
case through each algorithm that takes its geometry (Winograd F(4,3) and
F(2,3) for 3x3 stride 1, im2col-gemm and packed direct for all), input
packings 1 and 8, int32 packings 1 and 4, thread counts and block sizes.

bottoms: [padded int8 input (C_in, H, W), int8 weights (M, C_in, kh, kw),
geometry (kernel_w, kernel_h, dilation_w, dilation_h, stride_w, stride_h)];
top: the sums (M, outh, outw), exact in float32 (below 2^24)."""

import numpy as np

from vexa_export import Case, fixture


def direct_sums(x, w, dil, stride):
    C, H, W = x.shape
    M, _, kh, kw = w.shape
    dh, dw = dil
    sh, sw = stride
    outh = (H - dh * (kh - 1) - 1) // sh + 1
    outw = (W - dw * (kw - 1) - 1) // sw + 1
    sums = np.zeros((M, outh, outw), np.int64)
    x64, w64 = x.astype(np.int64), w.astype(np.int64)
    for u in range(kh):
        for v in range(kw):
            patch = x64[:, u * dh:u * dh + sh * (outh - 1) + 1:sh,
                        v * dw:v * dw + sw * (outw - 1) + 1:sw]
            sums += np.einsum("mc,chw->mhw", w64[:, :, u, v], patch)
    return sums


def sums_case(name, C, M, outh, outw, k=(3, 3), dil=(1, 1), stride=(1, 1), seed=0,
              full_scale=False, extremes=False):
    """k, dil, stride as (h, w); extremes: every input and weight -128 or 127
    (int8 inputs reach -128 when they come as int8)."""
    rng = np.random.default_rng(seed)
    H = (outh - 1) * stride[0] + dil[0] * (k[0] - 1) + 1
    W = (outw - 1) * stride[1] + dil[1] * (k[1] - 1) + 1
    if extremes:
        x = rng.choice([-128, 127], size=(C, H, W))
        w = rng.choice([-128, 127], size=(M, C, k[0], k[1]))
    elif full_scale:
        # Every value +-127: the largest sums the int8 quantisation gives.
        x = rng.choice([-127, 127], size=(C, H, W))
        w = np.full((M, C, k[0], k[1]), 127)
        w[1::2] *= -1
    else:
        x = rng.integers(-127, 128, size=(C, H, W))
        w = rng.integers(-127, 128, size=(M, C, k[0], k[1]))
    sums = direct_sums(x, w, dil, stride)
    assert np.abs(sums).max() < 2 ** 24
    geometry = np.array([k[1], k[0], dil[1], dil[0], stride[1], stride[0]], np.float32)
    return Case(name, "Convolution", [x.astype(np.float32), w.astype(np.float32), geometry],
                sums.astype(np.float32))


@fixture("convolution_int8_sums")
def convolution_int8_sums():
    return [
        # The Winograd threshold (9 channels) and M = 6 (row groups 4 + 2);
        # N = 10 and 13 tiles or pixels.
        sums_case("3x3 s1, 9 in, 6 out, 5x5", 9, 6, 5, 5, seed=1),
        sums_case("3x3 s1, 8 in, 12 out, 2x5", 8, 12, 2, 5, seed=2),
        sums_case("3x3 s1, 16 in, 8 out, 13x1", 16, 8, 13, 1, seed=3),
        # Odd len_k: K = 27.
        sums_case("3x3 s1, 3 in, 7 out, 7x7", 3, 7, 7, 7, seed=4),
        # Each unfolding routine, then the general one.
        sums_case("1x1 s2, 16 in, 5 out", 16, 5, 4, 7, k=(1, 1), stride=(2, 2), seed=5),
        sums_case("3x3 s2, 13 in, 4 out", 13, 4, 5, 3, stride=(2, 2), seed=6),
        sums_case("5x5 s1, 8 in, 9 out", 8, 9, 3, 4, k=(5, 5), seed=7),
        sums_case("5x5 s2, 5 in, 4 out", 5, 4, 2, 5, k=(5, 5), stride=(2, 2), seed=8),
        sums_case("7x7 s2, 16 in, 3 out", 16, 3, 3, 2, k=(7, 7), stride=(2, 2), seed=9),
        sums_case("1x1 d2, 11 in, 4 out", 11, 4, 3, 3, k=(1, 1), dil=(2, 2), seed=10),
        sums_case("3x3 d2, 8 in, 6 out", 8, 6, 4, 3, dil=(2, 2), seed=11),
        sums_case("2x3 s(1,2), 7 in, 1 out", 7, 1, 5, 4, k=(2, 3), stride=(1, 2), seed=12),
        sums_case("3x1 s2 d3, 2 in, 2 out", 2, 2, 3, 4, k=(3, 1), dil=(3, 3), stride=(2, 2),
                  seed=13),
        # Enough K to cut into blocks under a small L2.
        sums_case("3x3 s1, 40 in, 5 out, 4x3", 40, 5, 4, 3, seed=14),
        sums_case("3x3 s1, 64 in, 4 out, 3x3", 64, 4, 3, 3, seed=15),
        # Full scale: F(4,3) at its largest exact channel count, F(2,3) at 64.
        sums_case("full scale 3x3, 25 in, 4 out", 25, 4, 5, 6, seed=16, full_scale=True),
        sums_case("full scale 3x3, 64 in, 4 out", 64, 4, 5, 6, seed=17, full_scale=True),
        # Row groups 4 + 4 + 4 + 1 and 7 x 4 + 1 over odd and wide K; the
        # extremes of int8 on both sides (pairs of (-128)^2 sum to 2^15).
        sums_case("3x3 s1, 29 in, 13 out, 7x13", 29, 13, 7, 13, seed=18),
        sums_case("1x1, 72 in, 29 out, 29x7", 72, 29, 29, 7, k=(1, 1), seed=19),
        sums_case("extremes 3x3, 16 in, 7 out, 5x9", 16, 7, 5, 9, seed=20, extremes=True),
    ]
