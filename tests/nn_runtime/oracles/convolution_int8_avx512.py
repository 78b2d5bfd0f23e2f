"""Case table of the int8 Convolution at the AVX-512 level: the numpy
rendering of the layer's quantisation in convolution.py (int8_case: input
quantised with the input scale, exact int32 sums, factor 1 / (ws * is), bias,
activation, int8 requantisation from int8_scale_mode 101), each row forced
onto one int8 algorithm by its shape and options. A row's name ends in
"__<algorithm>" (packed, gemm, f43 or f23); convolution_int8_avx512_test.cc
checks that the AVX-512 class prepares it, and the harness runs every row at
every level (packing off and on) against the oracle.

Rows: 3x3 stride 1 (Winograd F(4,3) and F(2,3)), 1x1 stride 1 and 2, 3x3
stride 2, 5x5, 7x7 stride 2, dilation 2, the six fixed im2col shapes and one
outside them; C in {1, 3, 8, 9, 13, 29, 40}, M in {1, 5, 12, 13, 16, 22, 29,
64}; inputs 7x13, 29x7 and exactly the kernel's extent; float and int8
output, the fused activations."""

import vexa_export
from vexa_export import fixture


def int8_case(*args, **kwargs):
    return vexa_export.FIXTURES["convolution"].__globals__["int8_case"](*args, **kwargs)


PACKED = {"winograd_conv": 0, "gemm_conv": 0}
GEMM = {"winograd_conv": 0, "gemm_conv": 1}
F43 = {}
F23 = {"winograd_variant_2": 0}


@fixture("convolution_int8_avx512")
def convolution_int8_avx512_cases():
    rows = [
        # C_in, C_out, h, w, kernel, stride, dilation, pads, act, mode, options, algorithm
        (29, 29, 7, 13, (3, 3), (1, 1), (1, 1), 1, 1, 1, PACKED, "packed"),
        (40, 16, 29, 7, (1, 1), (1, 1), (1, 1), 0, 0, 101, PACKED, "packed"),
        (13, 12, 7, 13, (3, 3), (2, 2), (1, 1), 1, 2, 101, PACKED, "packed"),
        (8, 64, 5, 5, (5, 5), (1, 1), (1, 1), 0, 0, 1, PACKED, "packed"),
        (3, 5, 29, 7, (7, 7), (2, 2), (1, 1), 3, 6, 1, PACKED, "packed"),
        (9, 13, 7, 13, (3, 3), (1, 1), (2, 2), 2, 0, 100, PACKED, "packed"),
        (1, 22, 7, 13, (1, 1), (2, 2), (1, 1), 0, 4, 1, PACKED, "packed"),
        (29, 29, 7, 13, (3, 3), (1, 1), (1, 1), 1, 1, 1, GEMM, "gemm"),
        (40, 16, 29, 7, (1, 1), (1, 1), (1, 1), 0, 0, 101, GEMM, "gemm"),
        (13, 12, 7, 13, (3, 3), (2, 2), (1, 1), 1, 2, 1, GEMM, "gemm"),
        (8, 5, 7, 13, (5, 5), (1, 1), (1, 1), 2, 3, 1, GEMM, "gemm"),
        (16, 13, 29, 7, (5, 5), (2, 2), (1, 1), 2, 0, 101, GEMM, "gemm"),
        (9, 29, 29, 7, (7, 7), (2, 2), (1, 1), 3, 3, 1, GEMM, "gemm"),
        (9, 13, 7, 13, (7, 7), (1, 1), (1, 1), 3, 0, 1, GEMM, "gemm"),
        (3, 1, 7, 13, (3, 3), (1, 1), (2, 2), 2, 1, 1, GEMM, "gemm"),
        (40, 64, 3, 3, (3, 3), (1, 1), (1, 1), 0, 0, 101, GEMM, "gemm"),
        (1, 5, 29, 7, (1, 1), (2, 2), (1, 1), 0, 0, 1, GEMM, "gemm"),
        (8, 8, 7, 13, (3, 3), (1, 1), (1, 1), 1, 0, 1, F43, "gemm"),
        (29, 22, 7, 13, (3, 3), (1, 1), (1, 1), 1, 1, 1, F43, "f43"),
        (40, 13, 29, 7, (3, 3), (1, 1), (1, 1), 1, 0, 101, F23, "f23"),
        (9, 1, 3, 3, (3, 3), (1, 1), (1, 1), 0, 0, 1, F43, "f43"),
        (1, 16, 7, 13, (3, 3), (1, 1), (1, 1), 1, 6, 101, F43, "f43"),
        (13, 5, 29, 7, (3, 3), (1, 1), (1, 1), 1, 4, 1, F23, "f23"),
    ]
    cases = []
    for i, (C_in, C_out, h, w, k, s, d, pad, act, mode, options, algorithm) in enumerate(rows):
        name = "int8_%dto%d_%dx%d_k%dx%d_s%d_d%d_mode%d__%s" % (
            C_in, C_out, h, w, k[0], k[1], s[0], d[0], mode, algorithm)
        cases.append(int8_case(name, C_in, C_out, h, w, k=k, stride=s, dil=d,
                               pads=(pad, pad, pad, pad), act=act, seed=4000 + i, mode=mode,
                               zero_scale=1 if i % 5 == 4 and C_out > 1 else None,
                               options=options))
    return cases
