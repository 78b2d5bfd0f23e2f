"""Case table of Convolution at the FMA level's packings (8, 4 and 1 by
channel count): the float64 PyTorch oracle of convolution.py, each row forced
onto one path of the FMA class by its shape and options. A row's name ends in
"__<path with packing on>__<path with packing off>" (dedicated, general,
gemm or dilation); convolution_fma_test.cc checks that the class prepares
that path, and the harness runs every row at every level against the oracle.

- the seven dedicated kernels on their packings, kernel and stride (packing
  off they run the general kernel), odd numbers of output packs, widths of
  1 to 4 mod 4 (column blocks and tails), every column block of the kernels
  from packing 1, strides 2 on even and odd widths;
- the general kernel for the packing pairs (1,1), (4,4), (8,8), (1,8), (8,1)
  and (4,8), output groups of 8, 4, 2 and 1 and input groups of 8, 4, 2, 1;
- 1x1 kernels (always gemm), gemm by channel count, and two layers that stay
  direct with gemm_conv on (their weight volume is below any L2 size);
- one to three input channels (first layers) on the paths of their shapes:
  gemm, Winograd, the general and the dedicated kernels;
- dilation 2 and 3: the phases with packing off (outputs narrower or lower
  than the dilation too), the general kernel with packing on;
- C in {1, 3, 4, 8, 13, 16, 29}, M in {1, 4, 8, 13, 29} (and 6, 14 for the
  output groups of 2), inputs 7x13 and 29x7, explicit and SAME pads, bias on
  and off, every fused activation.
- Winograd: each kind forced through the variant options (the others off),
  C and M from {9, 12, 13, 16, 20, 29, 40, 64} (packings 1, 4 and 8), inputs
  7x13, 29x7, 6x6 and 9x11 (the last tiles partial for every kind), SAME and
  explicit pads, bias on and off, one fused activation; one row where the
  size rules pick the kind; two (F(4,3), F(6,3)) whose transformed weights
  outgrow sixteen times the L2 (transformed once at load like the others),
  with every output group width; one (large) with a single output block
  whose weights outgrow the L2. A
  Winograd row's name starts with its kind
  (winograd_F23_ ...). Tolerance against the generic class: 1e-4 (F(2,3),
  F(4,3)) or 1e-3 (F(6,3)) of the output's sum of |x w| (the case's bound is
  1e-5 of it): the transforms round in proportion to the terms, not to the
  result, and a wrong tile or channel is off by whole terms.
Every other row has Winograd off."""

import numpy as np
import vexa_export
from vexa_export import fixture


def plain_table(helper):
    return vexa_export.FIXTURES["convolution"].__globals__[helper]


DIRECT = {"gemm_conv": 0, "winograd_conv": 0}
GEMM_ON = {"winograd_conv": 0}
SAME_END = (-233, -233, -233, -233)
SAME_START = (-234, -234, -234, -234)
ONE = (1, 1, 1, 1)


@fixture("convolution_fma")
def convolution_fma_cases():
    cases = []
    seed = 7000

    def add(name, packed, plain, *args, **kwargs):
        nonlocal seed
        seed += 1
        kwargs.setdefault("options", DIRECT)
        cases.append(plain_table("fp32_case")("%s__%s__%s" % (name, packed, plain), *args,
                                              seed=seed, **kwargs))

    # The dedicated kernels: (name, C_in, C_out, h, w, kernel, stride, pads,
    # activation, bias).
    for name, C_in, C_out, h, w, k, s, pads, act, bias in [
            ("in8_out8_3x3", 8, 8, 7, 13, 3, 1, ONE, 1, True),
            ("in8_out8_3x3_16to16_same", 16, 16, 29, 7, 3, 1, SAME_END, 0, False),
            ("in8_out8_3x3_width_1", 8, 8, 7, 3, 3, 1, (0, 0, 0, 0), 0, True),
            ("in8_out8_2x2_8to16", 8, 16, 7, 13, 2, 1, (0, 1, 0, 1), 2, True),
            ("in8_out8_2x2_16to8", 16, 8, 29, 7, 2, 1, (0, 0, 0, 0), 0, False),
            ("in1_out8_3x3", 3, 8, 29, 7, 3, 1, ONE, 3, True),
            ("in1_out8_3x3_13to24", 13, 24, 7, 13, 3, 1, ONE, 0, False),
            ("in1_out8_3x3_s2_odd_width", 1, 24, 29, 7, 3, 2, SAME_START, 4, True),
            ("in1_out8_3x3_s2_even_width", 3, 8, 7, 13, 3, 2, (1, 0, 1, 1), 0, True),
            ("in1_out8_3x3_s2_wide", 29, 16, 7, 31, 3, 2, ONE, 1, False),
            # Every column block of the fused levels (2 groups: 6, 4, 1, and
            # 6, 6, 3 on 15 columns, 4, 4, 4, 3 at AVX; the last group alone:
            # 12, 8, 2, 1, and 12, 12, 1 at stride 1).
            ("in1_out8_3x3_s2_24_wide", 3, 24, 7, 45, 3, 2, ONE, 1, True),
            ("in1_out8_3x3_s2_width_15", 3, 16, 7, 31, 3, 2, (0, 0, 0, 0), 1, True),
            ("in1_out8_3x3_s1_24_wide", 1, 24, 5, 27, 3, 1, (0, 0, 0, 0), 0, False),
            ("in8_out1_3x3", 8, 13, 7, 13, 3, 1, ONE, 5, True),
            ("in8_out1_3x3_16to1", 16, 1, 29, 7, 3, 1, (0, 0, 0, 0), 0, False),
            ("in1_out4_3x3", 13, 12, 29, 7, 3, 1, ONE, 6, True),
            ("in1_out4_3x3_4to4", 1, 4, 7, 13, 3, 1, SAME_END, 0, False),
            ("in1_out4_3x3_s2", 3, 4, 7, 13, 3, 2, ONE, 2, True),
            ("in1_out4_3x3_s2_12_wide", 13, 12, 29, 31, 3, 2, (0, 0, 0, 0), 0, False)]:
        add("dedicated_" + name, "dedicated", "general", C_in, C_out, h, w, k=(k, k),
            stride=(s, s), pads=pads, act=act, bias=bias)

    # The general kernel: (name, C_in, C_out, h, w, kernel, stride, dilation,
    # pads, activation, bias); the packings the rows reach are in the names.
    for name, C_in, C_out, h, w, k, s, d, pads, act, bias in [
            ("p1_p1_5x5_13to29", 13, 29, 7, 13, (5, 5), (1, 1), (1, 1), (2, 2, 2, 2), 1, True),
            ("p1_p1_3x3_3to14", 3, 14, 29, 7, (3, 3), (1, 1), (1, 1), ONE, 4, True),
            ("p1_p1_3x3_29to6_s2", 29, 6, 7, 13, (3, 3), (2, 2), (1, 1), SAME_START, 5, False),
            ("p1_p1_1to1_k2x3", 1, 1, 7, 13, (2, 3), (1, 1), (1, 1), (0, 0, 0, 0), 3, True),
            ("p4_p4_3x3_4to4", 4, 4, 29, 7, (3, 3), (1, 1), (1, 1), ONE, 4, False),
            ("p4_p4_3x3_4to12_s2", 4, 12, 7, 13, (3, 3), (2, 2), (1, 1), ONE, 6, True),
            ("p8_p8_5x5_16to8_s2", 16, 8, 7, 13, (5, 5), (2, 2), (1, 1), SAME_END, 6, True),
            ("p8_p8_3x3_8to8_s2", 8, 8, 29, 7, (3, 3), (2, 2), (1, 1), ONE, 1, True),
            ("p1_p8_1x3_29to8", 29, 8, 7, 13, (1, 3), (1, 1), (1, 1), (1, 1, 0, 0), 5, True),
            ("p1_p8_5x5_3to16", 3, 16, 29, 7, (5, 5), (1, 1), (1, 1), (2, 2, 2, 2), 2, False),
            ("p8_p1_3x3_8to13_s2", 8, 13, 29, 7, (3, 3), (2, 2), (1, 1), ONE, 2, True),
            ("p8_p1_3x1_16to29", 16, 29, 7, 13, (3, 1), (1, 1), (1, 1), (0, 0, 1, 1), 0, True),
            ("p4_p8_3x3_4to16_d2_s1", 4, 16, 7, 13, (3, 3), (1, 2), (1, 1), ONE, 3, True),
            ("p4_p8_3x3_4to8_d2", 4, 8, 29, 7, (3, 3), (1, 1), (2, 2), (2, 2, 2, 2), 0, True),
            ("p8_p4_3x3_8to4_d2_s2", 8, 4, 29, 13, (3, 3), (2, 2), (2, 2), ONE, 1, False)]:
        plain = "dilation" if (d[0] == d[1] != 1 and s == (1, 1) and k[0] == k[1]) else "general"
        add("general_" + name, "general", plain, C_in, C_out, h, w, k=k, stride=s,
            dilation=d, pads=pads, act=act, bias=bias)

    # Few input channels (an image or audio network's first layer) take the
    # path of their shape as any layer does: the gemm with more than 16
    # outputs (gemm_conv on), Winograd for 3x3 stride 1 with 9 or more
    # outputs, else the direct kernels.
    add("first_layer_3to64_k7_s2", "gemm", "gemm", 3, 64, 23, 29, k=(7, 7), stride=(2, 2),
        pads=(3, 3, 3, 3), act=1, options=GEMM_ON)
    add("first_layer_1to24_k5x3_s3x2_d2", "general", "general", 1, 24, 17, 31, k=(3, 5),
        stride=(2, 3), dilation=(2, 2), pads=(0, 1, 2, 0), act=6, bias=False)
    add("first_layer_2to8_k2_s2", "general", "general", 2, 8, 6, 13, k=(2, 2), stride=(2, 2),
        act=4)
    add("first_layer_1to32_k3_s1", "winograd", "winograd", 1, 32, 11, 37, pads=ONE, act=1,
        options={})
    cases[-1].x86 = ("bound", 100)
    add("first_layer_1to16_k5x3_s1", "general", "general", 1, 16, 9, 19, k=(3, 5),
        pads=(1, 2, 0, 1), act=3, bias=False)
    add("first_layer_3to32_k3_s2_gemm_on", "gemm", "gemm", 3, 32, 13, 29, stride=(2, 2),
        pads=ONE, act=3, options=GEMM_ON)
    add("first_layer_3to16_k3_s2_gemm_on", "dedicated", "general", 3, 16, 13, 29,
        stride=(2, 2), pads=ONE, act=1, options=GEMM_ON)

    # gemm: every 1x1 kernel, and with gemm_conv more than 16 channels on a
    # side. 3x3 16 to 16 and 5x5 stride 2 8 to 8 stay direct with gemm_conv
    # on: their weight volumes (18432 and 51200 bytes) are below the
    # smallest L2 size the runtime assumes (64 KiB).
    add("gemm_1x1_s1_16to29", "gemm", "gemm", 16, 29, 7, 13, k=(1, 1), act=1, options=GEMM_ON)
    add("gemm_1x1_s2_13to8_gemm_off", "gemm", "gemm", 13, 8, 29, 7, k=(1, 1), stride=(2, 2))
    add("gemm_1x1_s1_4to4_gemm_off", "gemm", "gemm", 4, 4, 7, 13, k=(1, 1), act=6, bias=False)
    add("gemm_1x1_s1_8to1_pads", "gemm", "gemm", 8, 1, 7, 13, k=(1, 1), pads=ONE, act=4,
        options=GEMM_ON)
    add("gemm_3x3_29to13", "gemm", "gemm", 29, 13, 7, 13, pads=ONE, act=2, options=GEMM_ON)
    add("gemm_3x3_s2_8to29", "gemm", "gemm", 8, 29, 29, 7, stride=(2, 2), pads=SAME_END, act=3,
        options=GEMM_ON)
    add("gemm_on_3x3_16to16_direct", "dedicated", "general", 16, 16, 29, 7, pads=ONE,
        options=GEMM_ON)
    add("gemm_on_5x5_s2_8to8_direct", "general", "general", 8, 8, 29, 7, k=(5, 5),
        stride=(2, 2), pads=(2, 2, 2, 2), act=5, options=GEMM_ON)

    # Dilation 2 and 3: the phases with packing off, including outputs
    # narrower or lower than the dilation (phases without outputs).
    for name, C_in, C_out, h, w, k, d, pads, act, bias in [
            ("d2_3x3_8to13", 8, 13, 29, 7, 3, 2, (0, 0, 0, 0), 1, True),
            ("d3_3x3_13to4_output_7x1", 13, 4, 7, 13, 3, 3, (0, 0, 0, 0), 3, False),
            ("d2_5x5_1to1_output_7x1", 1, 1, 7, 13, 5, 2, ONE, 0, True),
            ("d3_3x3_4to29_output_1x1", 4, 29, 7, 7, 3, 3, (0, 0, 0, 0), 6, True),
            ("d3_2x2_3to8_same", 3, 8, 29, 7, 2, 3, SAME_END, 4, True),
            ("d2_3x3_16to16_same_start", 16, 16, 7, 13, 3, 2, SAME_START, 5, False)]:
        add("dilation_" + name, "general", "dilation", C_in, C_out, h, w, k=(k, k),
            dilation=(d, d), pads=pads, act=act, bias=bias)

    # Winograd, each kind alone: (C_in, C_out, h, w, pads, activation, bias).
    # With a shape hint the options alone decide the kind (without one,
    # F(6,3) needs both channel counts up to 32).
    only = {"F23": {"winograd_variant_2": 0, "winograd_variant_3": 0},
            "F43": {"winograd_variant_1": 0, "winograd_variant_3": 0},
            "F63": {"winograd_variant_1": 0, "winograd_variant_2": 0}}
    scale = {"F23": 10, "F43": 10, "F63": 100}
    for kind in ("F23", "F43", "F63"):
        for C_in, C_out, h, w, pads, act, bias in [
                (9, 13, 7, 13, ONE, 0, True),
                (16, 40, 29, 7, ONE, 1, False),
                (64, 12, 6, 6, ONE, 0, True),
                (13, 64, 9, 11, SAME_END, 0, True),
                (20, 29, 29, 7, SAME_START, 0, False),
                (40, 9, 7, 13, (0, 0, 0, 0), 0, True)]:
            add("winograd_%s_%dto%d_%dx%d" % (kind, C_in, C_out, h, w), "winograd", "winograd",
                C_in, C_out, h, w, pads=pads, act=act, bias=bias, options=only[kind],
                hints={"bottom": (w, h)})
            cases[-1].x86 = ("bound", scale[kind])
    # All kinds enabled: the rules pick F(6,3) for 16 to 16 without hints.
    add("winograd_rules_16to16_13x13", "winograd", "winograd", 16, 16, 13, 13, pads=ONE, act=3,
        options={})
    cases[-1].x86 = ("bound", 100)

    # A padded input smaller than the kernel extent: refused at every level.
    rng = np.random.default_rng(71)
    x = rng.uniform(-1, 1, (3, 4, 6)).astype(np.float32)
    w = rng.uniform(-1, 1, 4 * 3 * 9).astype(np.float32)
    cases.append(plain_table("refused")(
        "input_smaller_than_dilated_kernel", {0: 4, 1: 3, 2: 2, 6: w.size}, [(w, "float32")],
        [x], expect="forward", options=DIRECT))

    # Benchmark-sized shapes for the plain build.
    add("large_3x3_8to8_56", "dedicated", "general", 8, 8, 56, 56, pads=ONE, large=True)
    add("large_5x5_13to29_29", "general", "general", 13, 29, 29, 29, k=(5, 5), pads=(2, 2, 2, 2),
        large=True)
    for kind in ("F23", "F43", "F63"):
        add("winograd_%s_large_64to64_56" % kind, "winograd", "winograd", 64, 64, 56, 56, pads=ONE,
            large=True, options=only[kind], hints={"bottom": (56, 56)})
        cases[-1].x86 = ("bound", scale[kind])
    # One output block whose transformed weights (2.4 MB) outgrow the L2 of
    # a 2 MB-L2 core.
    add("winograd_F43_large_128to128_28_one_block", "winograd", "winograd", 128, 128, 28, 28,
        pads=ONE, act=1, large=True, options=only["F43"], hints={"bottom": (28, 28)})
    cases[-1].x86 = ("bound", scale["F43"])

    # Transformed weights larger than sixteen times the second-level cache
    # (2 MB on the machine these were written on: 35 MB and 34 MB here),
    # over output groups of 8, then 4, 2 and 1 (F(4,3)) or 2 and 1 (F(6,3)).
    for kind, C_in, C_out, h, w in [("F43", 491, 495, 9, 9), ("F63", 363, 371, 7, 13)]:
        add("winograd_%s_%dto%d_%dx%d_large_weights" % (kind, C_in, C_out, h, w), "winograd",
            "winograd", C_in, C_out, h, w, pads=ONE, act=1, bias=True, options=only[kind],
            hints={"bottom": (w, h)})
        cases[-1].x86 = ("bound", scale[kind])

    # Leaky ReLU on the Winograd output (the AVX-512 output transform stores
    # it; the FMA and AVX classes run its layer), over groups of 8 and 4
    # outputs at packing 4.
    add("winograd_F43_16to12_9x11_leaky", "winograd", "winograd", 16, 12, 9, 11, pads=ONE, act=2,
        options=only["F43"], hints={"bottom": (11, 9)})
    cases[-1].x86 = ("bound", scale["F43"])
    return cases
