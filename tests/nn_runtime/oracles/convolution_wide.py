"""Case table of Convolution at the wide packings (16, 8, 4 and 1 by channel
count, as the AVX-512 level packs): the same float64 PyTorch oracle as
convolution.py, with rows chosen for the direct kernels of the wide class.

- the general blocked kernel for every (input, output) packing pair in
  {1, 4, 8, 16}^2, with 1x3, 5x5 and 3x3 dilation 2 stride 2 kernels, output
  channels cut into blocks of 16, 8, 4, 2 and 1 (31) and input channels with
  a tail block (20 at packing 4, 24 at packing 8, 3 at packing 1);
- each of the eight dedicated kernels on its exact packing, kernel and
  stride, odd widths (1, 5, 7, 13), with and without bias, an odd number of
  output packs;
- few channels: 3x3 stride 1 from 9 channels on a side through Winograd
  (one input channel too), a 5-channel layer through the general kernel;
- Winograd with its inputs cut into more than one K tile;
- the gemm path at packings 8 and 16 (1x1 strides 1 and 2, 3x3 with many
  channels)."""

import numpy as np
import vexa_export
from vexa_export import fixture


def plain_table(helper):
    """A case maker of convolution.py (its oracle and tolerances), reached
    through its registered table: the fixtures are all loaded before any
    table is made."""
    return vexa_export.FIXTURES["convolution"].__globals__[helper]


def plain_table_case(*args, **kwargs):
    return plain_table("fp32_case")(*args, **kwargs)


DIRECT = {"gemm_conv": 0, "winograd_conv": 0}


@fixture("convolution_wide")
def convolution_wide_cases():
    cases = []
    seed = 5000

    def add(name, *args, **kwargs):
        nonlocal seed
        seed += 1
        cases.append(plain_table_case(name, *args, seed=seed, **kwargs))

    # General kernel: input channels per packing (1, 4, 8, 16) against
    # output channels per packing; the kernel, stride and dilation rotate.
    inputs = {1: 3, 4: 20, 8: 24, 16: 16}
    outputs = {1: 31, 4: 12, 8: 8, 16: 48}
    shapes = [((1, 3), (1, 1), (1, 1), (0, 1, 1, 0)),
              ((5, 5), (1, 1), (1, 1), (2, 2, 2, 2)),
              ((3, 3), (2, 2), (2, 2), (1, 1, 1, 1))]
    n = 0
    for pi, C_in in inputs.items():
        for po, C_out in outputs.items():
            k, s, d, pads = shapes[n % 3]
            h, w = [(7, 13), (5, 7), (13, 5)][n % 3]
            add("blocked_in%d_out%d_k%dx%d_s%d_d%d" % (pi, po, k[0], k[1], s[0], d[0]), C_in,
                C_out, h, w, k=k, stride=s, dilation=d, pads=pads, act=n % 7, bias=n % 4 != 3,
                options=DIRECT)
            n += 1
    # The blocks of 2 and 1 output channels over wide and tail input blocks.
    add("blocked_48to2_3x3", 48, 2, 5, 7, pads=(1, 1, 1, 1), act=4, options=DIRECT)
    add("blocked_20to3_k2x3", 20, 3, 7, 5, k=(2, 3), act=5, options=DIRECT)
    add("blocked_9to9_s2", 9, 9, 13, 7, stride=(2, 2), act=6, bias=False, options=DIRECT)
    add("blocked_output_1x1", 16, 31, 3, 3, options=DIRECT)

    # The dedicated kernels (3x3 unless named, dilation 1).
    for name, C_in, C_out, k, s, h, w, bias in [
            ("in16_out1", 16, 7, 3, 1, 7, 13, True), ("in16_out1_32to5", 32, 5, 3, 1, 5, 3, False),
            ("in8_out8", 8, 8, 3, 1, 7, 5, True), ("in8_out8_24to24", 24, 24, 3, 1, 5, 13, False),
            ("in8_out8_2x2", 8, 8, 2, 1, 7, 13, True), ("in8_out8_2x2_24to8", 24, 8, 2, 1, 2, 5,
                                                        False),
            ("in1_out8", 3, 8, 3, 1, 7, 7, True), ("in1_out8_odd_groups", 7, 24, 3, 1, 13, 5, False),
            ("in1_out8_s2", 3, 8, 3, 2, 13, 13, True), ("in1_out8_s2_even", 1, 24, 3, 2, 8, 10,
                                                        True),
            ("in8_out1", 8, 9, 3, 1, 5, 7, True), ("in8_out1_24to3", 24, 3, 3, 1, 3, 13, False),
            ("in1_out4", 3, 4, 3, 1, 7, 3, True), ("in1_out4_odd_groups", 9, 12, 3, 1, 5, 13,
                                                   True),
            ("in1_out4_s2", 7, 12, 3, 2, 13, 7, False), ("in1_out4_s2_even", 3, 4, 3, 2, 6, 8,
                                                         True)]:
        add("dedicated_%s_k%d_s%d" % (name, k, s), C_in, C_out, h, w, k=(k, k), stride=(s, s),
            pads=(1, 1, 1, 1) if bias else (0, 0, 0, 0), act=1 if bias else 3, bias=bias,
            options=DIRECT)
    add("dedicated_in8_out8_output_width_1", 8, 8, 3, 3, options=DIRECT)

    # Few channels on 3x3 stride 1 go to Winograd from 9 channels on a side
    # (one input channel included), below that to the direct kernels; a
    # few-input stem with many outputs to the gemm.
    add("winograd_10to10_7x37", 10, 10, 7, 37, pads=(1, 1, 1, 1), act=1, winograd=2e-4)
    add("winograd_1to32_11x37", 1, 32, 11, 37, pads=(1, 1, 1, 1), act=1, winograd=2e-4)
    add("winograd_20to20_6x21_packed4", 20, 20, 6, 21, pads=(1, 1, 1, 1), winograd=2e-4)
    add("blocked_5to5_16x29", 5, 5, 16, 29, pads=(1, 1, 1, 1), act=2)
    # Winograd over input channels past one K tile where the L2 is 1 MB or
    # less (520 inputs: two of 272 and 248), the later tile adding onto the
    # stored products.
    add("winograd_520to16_6x6_k_tiles", 520, 16, 6, 6, pads=(1, 1, 1, 1), act=1, winograd=2e-4)
    add("gemm_7x7_s2_3to64", 3, 64, 23, 29, k=(7, 7), stride=(2, 2), pads=(3, 3, 3, 3), act=1)

    # The gemm path at the wide packings.
    add("gemm_1x1_s1_48to16", 48, 16, 7, 5, k=(1, 1), act=1)
    add("gemm_1x1_s2_16to24", 16, 24, 13, 7, k=(1, 1), stride=(2, 2), options=DIRECT)
    add("gemm_3x3_32to8", 32, 8, 7, 7, pads=(1, 1, 1, 1), act=2, options={"winograd_conv": 0})
    add("gemm_3x3_s2_24to48", 24, 48, 9, 9, stride=(2, 2), pads=(1, 1, 1, 1))

    # Winograd: each kind alone at the wide packings, output sizes 1, 5, 7
    # and 13 (partial tiles), channel counts that leave blocks of 16 down to
    # 1 (31), whole tiles of 16 packed inputs for each kind, with and without
    # hints.
    only = {"F23": {"winograd_variant_2": 0, "winograd_variant_3": 0},
            "F43": {"winograd_variant_1": 0, "winograd_variant_3": 0},
            "F63": {"winograd_variant_1": 0, "winograd_variant_2": 0}}
    tolerance = {"F23": 5e-5, "F43": 5e-5, "F63": 2e-4}
    for i, (kind, C_in, C_out, h, w, act, bias) in enumerate([
            ("F23", 16, 48, 7, 5, 1, True), ("F23", 31, 9, 13, 1, 0, False),
            ("F43", 48, 16, 5, 13, 3, True), ("F43", 7, 31, 13, 7, 4, True),
            ("F63", 9, 24, 7, 13, 0, True), ("F63", 24, 16, 13, 5, 6, False),
            ("F43", 16, 16, 1, 1, 2, True), ("F63", 16, 16, 13, 13, 1, True)]):
        add("winograd_%s_%dto%d_%dx%d" % (kind, C_in, C_out, h, w), C_in, C_out, h, w,
            pads=(1, 1, 1, 1), act=act, bias=bias, options=only[kind], winograd=tolerance[kind],
            hints={"bottom": (w, h)} if i % 2 else None)
    add("winograd_rules_16to16_bottom_hint", 16, 16, 30, 30, pads=(1, 1, 1, 1), winograd=2e-4,
        hints={"bottom": (30, 30)})
    # Input channels enough for two blocks of the transformed weights along
    # the inputs (the products carried from the first into the second), full
    # blocks of 16 outputs.
    add("winograd_F43_720to32_5x5_input_blocks", 720, 32, 5, 5, pads=(1, 1, 1, 1), act=1,
        options=only["F43"], winograd=5e-5)
    # Transformed inputs and products of more tiles (576) than fit half the
    # second-level cache, with few weights: input-transformed, multiplied and
    # output-transformed in runs of tile blocks, the last one shorter.
    add("winograd_F23_16to32_48x48_runs", 16, 32, 48, 48, pads=(1, 1, 1, 1), act=1,
        options=only["F23"], winograd=5e-5)
    # Tile counts the products take in one block of more than 12 tiles (16
    # and 14 alone), and in near-equal blocks (49: 10, 10, 10, 10, 9) with
    # the output channel blocks in pairs.
    for kind, C_in, C_out, h, w in [("F43", 16, 16, 16, 15), ("F23", 24, 16, 14, 3),
                                    ("F43", 16, 32, 28, 28)]:
        add("winograd_%s_%dto%d_%dx%d_tile_blocks" % (kind, C_in, C_out, h, w), C_in, C_out, h,
            w, pads=(1, 1, 1, 1), act=1, bias=True, options=only[kind], winograd=5e-5)
    # Transformed weights larger than sixteen times the second-level cache
    # (2 MB on the machine these were written on; 34 and 35 MB here): the
    # 3x3 kernels kept and transformed in each forward, 8 inputs at a time,
    # over input blocks of 16, 8 and 4 and a last output block of 8 or 4
    # lanes.
    for kind, C_in, C_out, h, w in [("F43", 492, 488, 9, 9), ("F63", 364, 372, 7, 13)]:
        add("winograd_%s_%dto%d_%dx%d_raw_weights" % (kind, C_in, C_out, h, w), C_in, C_out, h,
            w, pads=(1, 1, 1, 1), act=1, bias=True, options=only[kind], winograd=5e-5,
            hints={"bottom": (w, h)})

    # Weights given as blobs carry no int8 scales: refused at load.
    rng = np.random.default_rng(11)
    cases.append(plain_table("refused")(
        "dynamic_weights_with_int8_scale_mode", {0: 2, 1: 3, 8: 1, 19: 1}, [],
        [rng.uniform(-1, 1, (2, 5, 5)).astype(np.float32),
         rng.uniform(-1, 1, (2, 2, 3, 3)).astype(np.float32)]))

    # Benchmark-sized shapes for the plain build.
    add("large_3x3_64to64_direct", 64, 64, 28, 28, pads=(1, 1, 1, 1), act=1, large=True,
        options=DIRECT)
    add("large_3x3_s2_3to32_direct", 3, 32, 56, 56, stride=(2, 2), pads=(1, 1, 1, 1),
        large=True, options=DIRECT)
    return cases
