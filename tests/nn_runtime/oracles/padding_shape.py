"""Case tables of Padding and the shape layers. They only move or select
scalars, so the oracles are numpy's pad, squeeze, expand_dims, transpose
and clip on the unpacked blob, and every class must give the same bits."""

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32

# Channel counts that reach packings 4, 8 and 16 once padded, and ones that
# cannot be packed.
CHANNELS = (3, 12, 20, 24, 36)
MODES = {0: "constant", 1: "edge", 2: "reflect"}


def numbered(shape, seed):
    """Distinct values, so a scalar moved to the wrong place shows."""
    n = int(np.prod(shape))
    return (np.arange(n, dtype=np.float64) + seed * 1000 + 0.25).reshape(shape).astype(F32)


def padded(x, widths, mode, value=0.0, channel_values=None):
    """np.pad of the runtime's (c, [d,] h, w) blob; per-channel fill values
    replace the constant of output channel q."""
    if mode != 0:
        return np.pad(x, widths, mode=MODES[mode])
    out = np.pad(x, widths, mode="constant", constant_values=value)
    if channel_values is not None:
        border = np.pad(np.zeros(x.shape, bool), widths, constant_values=True)
        values = np.asarray(channel_values, F32)[:out.shape[0]]
        fill = np.broadcast_to(values.reshape((-1,) + (1,) * (out.ndim - 1)), out.shape)
        out = np.where(border, fill, out)
    return out.astype(F32)


def padding_case(name, x, top=0, bottom=0, left=0, right=0, front=0, behind=0, mode=0,
                 value=0.0, channel_values=None, large=False):
    params = {0: top, 1: bottom, 2: left, 3: right, 4: mode, 5: float(value), 7: front,
              8: behind}
    weights = []
    if channel_values is not None:
        params[6] = len(channel_values)
        weights = [np.asarray(channel_values, F32)]
    if x.ndim == 1:
        widths = [(left, right)]
    elif x.ndim == 2:
        widths = [(top, bottom), (left, right)]
    elif x.ndim == 3:
        widths = [(front, behind), (top, bottom), (left, right)]
    else:
        widths = [(0, 0), (front, behind), (top, bottom), (left, right)]
    per_channel = channel_values if x.ndim >= 3 else None
    top_blob = padded(x, widths, mode, value, per_channel)
    return Case(name, "Padding", [x], top_blob, params=params, weights=weights,
                check=("same",), large=large)


@fixture("padding")
def padding_cases():
    cases = []
    seed = 0
    for c in CHANNELS:
        for h, w in ((7, 13), (13, 1), (1, 29)):
            seed += 1
            x = numbered((c, h, w), seed)
            tag = "3d%dx%dx%d" % (c, h, w)
            cases.append(padding_case(tag + "_spatial", x, 1, 2, 3, 0, value=1.5))
            cases.append(padding_case(tag + "_channels_4_4", x, 1, 0, 0, 1, front=4, behind=4,
                                      channel_values=-np.arange(c + 8, dtype=F32) - 0.5))
            cases.append(padding_case(tag + "_front_8", x, front=8, value=-2.0))
            cases.append(padding_case(tag + "_behind_16", x, 0, 1, 1, 0, behind=16, value=3.0))
            cases.append(padding_case(tag + "_replicate", x, 2, 1, 1, 3, mode=1))
            cases.append(padding_case(tag + "_replicate_channels", x, 1, 0, 0, 1, front=1,
                                      behind=2, mode=1))
            if h > 2 and w > 3:
                cases.append(padding_case(tag + "_reflect", x, 2, 1, 3, 1, mode=2))
                cases.append(padding_case(tag + "_reflect_channels", x, 1, 1, 1, 1,
                                          front=2, behind=1, mode=2))
    for w in (7, 13, 29, 32):
        seed += 1
        x = numbered((w,), seed)
        for left, right in ((4, 4), (8, 0), (3, 5), (16, 16)):
            cases.append(padding_case("1d%d_%d_%d" % (w, left, right), x, 2, 2, left, right,
                                      value=-1.25))
        cases.append(padding_case("1d%d_replicate" % w, x, left=2, right=3, mode=1))
        cases.append(padding_case("1d%d_reflect" % w, x, left=6, right=5, mode=2))
        cases.append(padding_case("1d%d_top_only" % w, x, top=3))
    for h, w in ((12, 7), (29, 13), (16, 1), (8, 29)):
        seed += 1
        x = numbered((h, w), seed)
        for top, bottom in ((4, 4), (8, 8), (1, 2), (4, 0)):
            cases.append(padding_case("2d%dx%d_%d_%d" % (h, w, top, bottom), x, top, bottom, 1, 2,
                                      front=5, value=4.5))
        cases.append(padding_case("2d%dx%d_replicate" % (h, w), x, 4, 4, 2, 0, mode=1))
        if w > 1:
            cases.append(padding_case("2d%dx%d_reflect" % (h, w), x, 4, 3, 0, 1, mode=2))
    for c, d, h, w in ((12, 3, 7, 13), (20, 2, 3, 7), (3, 3, 2, 5), (16, 2, 1, 7)):
        seed += 1
        x = numbered((c, d, h, w), seed)
        tag = "4d%dx%dx%dx%d" % (c, d, h, w)
        cases.append(padding_case(tag + "_constant", x, 1, 0, 2, 1, front=1, behind=2,
                                  channel_values=np.arange(c, dtype=F32) * 3 + 0.5))
        cases.append(padding_case(tag + "_replicate", x, 1, 1, 1, 1, front=1, behind=1, mode=1))
        if h > 1:
            cases.append(padding_case(tag + "_reflect", x, 1, 1, 2, 0, front=1, behind=1,
                                      mode=2))
    cases.append(padding_case("3d24x56x56_large", numbered((24, 56, 56), 90), 1, 1, 1, 1,
                              large=True))
    cases.append(padding_case("3d64x56x56_front_8_large", numbered((64, 56, 56), 91), 1, 1, 1, 1,
                              front=8, large=True))
    # No pad: the top is the bottom, in every mode.
    cases.append(padding_case("3d12x7x13_none", numbered((12, 7, 13), 92), mode=2,
                              channel_values=np.ones(3, F32)))
    # Parameters that would address scalars that do not exist.
    x = numbered((12, 3, 7), 93)
    refusals = [
        ("reflect_as_wide_as_w", {2: 7, 4: 2}, [], "forward"),
        ("reflect_as_tall_as_h", {1: 3, 4: 2}, [], "forward"),
        ("reflect_channels_12", {7: 12, 4: 2}, [], "forward"),
        ("channel_values_short", {2: 1, 7: 4, 6: 15}, [np.ones(15, F32)], "forward"),
        ("channel_values_missing", {2: 1, 6: 12}, [], "forward"),
        ("mode_3", {2: 1, 4: 3}, [], "load"),
        ("negative_left", {2: -1}, [], "load"),
    ]
    for name, params, weights, expect in refusals:
        cases.append(Case(name, "Padding", [x], None, params=params, weights=weights,
                          expect=expect))
    # An extent whose pads carry it past an int, along every padded axis and
    # by one (packed axes count their scalars): refused, not wrapped.
    int_max = 2**31 - 1
    past_int = [
        ("left_right_past_int", x, {2: 2**30, 3: 2**30}),
        ("top_one_past_int", x, {0: int_max - 2}),
        ("channels_one_past_int", x, {7: int_max - 12, 8: 1}),
        ("1d_right_one_past_int", numbered((8,), 94), {3: int_max - 7}),
        ("2d_bottom_one_past_int", numbered((8, 5), 95), {1: int_max - 7}),
        ("4d_behind_one_past_int", numbered((4, 2, 3, 5), 96), {8: int_max - 1}),
    ]
    for name, blob, params in past_int:
        cases.append(Case("refused_" + name, "Padding", [blob], None, params=params,
                          expect="refused"))
    # A 1-D blob has no rows: a top pad of any size leaves it as it is.
    cases.append(padding_case("1d_top_int_max_ignored", numbered((8,), 97), top=int_max))
    return cases


LOWEST = float(np.finfo(F32).min)
LARGEST = float(np.finfo(F32).max)


def clipped(x, low, high):
    """numpy.clip, with a NaN taking the lower bound first (and so the upper
    one when the bounds cross), as the layer's comparisons do."""
    return np.clip(np.where(np.isnan(x), F32(low), x), F32(low), F32(high)).astype(F32)


def with_specials(x, seed):
    """NaN at the first and last value of every channel (a vector lane and a
    single value alike) and somewhere in between, infinities and zeros."""
    flat = x.reshape(x.shape[0] if x.ndim >= 3 else 1, -1).copy()
    rng = np.random.default_rng(seed)
    flat[:, 0] = np.nan
    flat[:, -1] = np.nan
    n = flat.shape[1]
    if n > 4:
        for q in range(flat.shape[0]):
            i, j, k = rng.choice(np.arange(1, n - 1), 3, replace=False)
            flat[q, i], flat[q, j], flat[q, k] = np.inf, -np.inf, -0.0
    return flat.reshape(x.shape)


@fixture("clip")
def clip_cases():
    cases = []
    bounds = [("relu6", {0: 0.0, 1: 6.0}, 0.0, 6.0),
              ("defaults", {}, LOWEST, LARGEST),
              ("crossed", {0: 2.0, 1: -1.0}, 2.0, -1.0),
              ("narrow", {0: -0.5, 1: 0.5}, -0.5, 0.5)]
    shapes = [(c, h, w) for c in CHANNELS for h, w in ((7, 13), (1, 1), (29, 1))]
    shapes += [(7,), (13,), (29,), (64,), (13, 7), (24, 1), (12, 3, 2, 5), (3, 2, 1, 7)]
    for i, shape in enumerate(shapes):
        rng = np.random.default_rng(i)
        x = with_specials((rng.standard_normal(shape) * 5).astype(F32), i)
        for name, params, low, high in bounds:
            tag = "%dd%s_%s" % (len(shape), "x".join(str(s) for s in shape), name)
            cases.append(Case(tag, "Clip", [x], clipped(x, low, high), params=params,
                              check=("same",)))
    x = (np.random.default_rng(99).standard_normal((64, 56, 56)) * 5).astype(F32)
    cases.append(Case("3d64x56x56_relu6_large", "Clip", [x], clipped(x, 0.0, 6.0),
                      params={0: 0.0, 1: 6.0}, check=("same",), large=True))
    return cases


def runtime_shape(top_dims):
    """A numpy shape (outermost first) as the runtime's w, h, d, c."""
    return tuple(reversed(top_dims))


# (name, numpy shape, params, numpy result): one row per line of the tables
# of dropped axes; the flags name w, h, d (id 11) and c, `axes` (id 3)
# positions from the outermost axis.
SQUEEZE_ROWS = [
    ("1d_w", (1,), {0: 1}, lambda x: x.reshape(1)),
    ("2d_w", (4, 1), {0: 1}, lambda x: np.squeeze(x, 1)),
    ("2d_h", (1, 5), {1: 1}, lambda x: np.squeeze(x, 0)),
    ("2d_w_h", (1, 1), {0: 1, 1: 1}, lambda x: x.reshape(1)),
    ("3d_w", (6, 4, 1), {0: 1}, lambda x: np.squeeze(x, 2)),
    ("3d_h", (7, 1, 5), {1: 1}, lambda x: np.squeeze(x, 1)),
    ("3d_c", (1, 3, 5), {2: 1}, lambda x: np.squeeze(x, 0)),
    ("3d_w_h", (12, 1, 1), {0: 1, 1: 1}, lambda x: np.squeeze(x, (1, 2))),
    ("3d_w_c", (1, 13, 1), {0: 1, 2: 1}, lambda x: np.squeeze(x, (0, 2))),
    ("3d_h_c", (1, 1, 29), {1: 1, 2: 1}, lambda x: np.squeeze(x, (0, 1))),
    ("3d_all", (1, 1, 1), {0: 1, 1: 1, 2: 1}, lambda x: x.reshape(1)),
    ("4d_w", (3, 2, 4, 1), {0: 1}, lambda x: np.squeeze(x, 3)),
    ("4d_h", (3, 2, 1, 7), {1: 1}, lambda x: np.squeeze(x, 2)),
    ("4d_d", (3, 1, 4, 7), {11: 1}, lambda x: np.squeeze(x, 1)),
    ("4d_c", (1, 2, 4, 7), {2: 1}, lambda x: np.squeeze(x, 0)),
    ("4d_w_h", (3, 2, 1, 1), {0: 1, 1: 1}, lambda x: np.squeeze(x, (2, 3))),
    ("4d_w_d", (3, 1, 4, 1), {0: 1, 11: 1}, lambda x: np.squeeze(x, (1, 3))),
    ("4d_w_c", (1, 2, 4, 1), {0: 1, 2: 1}, lambda x: np.squeeze(x, (0, 3))),
    ("4d_h_d", (3, 1, 1, 7), {1: 1, 11: 1}, lambda x: np.squeeze(x, (1, 2))),
    ("4d_h_c", (1, 2, 1, 7), {1: 1, 2: 1}, lambda x: np.squeeze(x, (0, 2))),
    ("4d_d_c", (1, 1, 4, 7), {11: 1, 2: 1}, lambda x: np.squeeze(x, (0, 1))),
    ("4d_w_h_d", (12, 1, 1, 1), {0: 1, 1: 1, 11: 1}, lambda x: np.squeeze(x, (1, 2, 3))),
    ("4d_w_h_c", (1, 2, 1, 1), {0: 1, 1: 1, 2: 1}, lambda x: np.squeeze(x, (0, 2, 3))),
    ("4d_w_d_c", (1, 1, 13, 1), {0: 1, 11: 1, 2: 1}, lambda x: np.squeeze(x, (0, 1, 3))),
    ("4d_h_d_c", (1, 1, 1, 7), {1: 1, 11: 1, 2: 1}, lambda x: np.squeeze(x, (0, 1, 2))),
    ("4d_all", (1, 1, 1, 1), {0: 1, 1: 1, 11: 1, 2: 1}, lambda x: x.reshape(1)),
    # A flag on an axis of another size keeps it; the list replaces the
    # flags, counts negative positions from the end and ignores the rest.
    ("3d_w_not_1", (7, 3, 2), {0: 1}, lambda x: x),
    ("axes_minus_1", (6, 4, 1), {3: [-1]}, lambda x: np.squeeze(x, 2)),
    ("axes_0_of_4d", (1, 1, 4, 7), {3: [0]}, lambda x: np.squeeze(x, 0)),
    ("axes_replace_flags", (1, 3, 1), {0: 1, 3: [0]}, lambda x: np.squeeze(x, 0)),
    ("axes_out_of_range", (1, 3, 5), {3: [3, -4, 0]}, lambda x: np.squeeze(x, 0)),
    ("axes_not_1", (3, 3, 5), {3: [0, 1]}, lambda x: x),
    ("3d_c_12x7x13", (1, 12, 7 * 13), {2: 1}, lambda x: np.squeeze(x, 0)),
]


@fixture("squeeze")
def squeeze_cases():
    return [Case("squeeze_" + name, "Squeeze", [numbered(shape, i)], oracle(numbered(shape, i)),
                 params=params, check=("same",))
            for i, (name, shape, params, oracle) in enumerate(SQUEEZE_ROWS)]


# The insertion table: flags or positions (axes, in the output), and the
# numpy expand_dims giving the same shape. Two flags on a 2-D or 3-D blob
# take the first in the order w, h, d, c; a 1-D blob takes w and h together,
# as 3-D (1, w, 1).
EXPAND_ROWS = [
    ("1d_w", (5,), {0: 1}, (1,)),
    ("1d_h", (5,), {1: 1}, (0,)),
    ("1d_w_h", (5,), {0: 1, 1: 1}, (0, 2)),
    ("2d_w", (3, 4), {0: 1}, (2,)),
    ("2d_h", (3, 4), {1: 1}, (1,)),
    ("2d_c", (3, 4), {2: 1}, (0,)),
    ("2d_h_and_c", (3, 4), {1: 1, 2: 1}, (1,)),
    ("3d_w", (2, 3, 4), {0: 1}, (3,)),
    ("3d_h", (2, 3, 4), {1: 1}, (2,)),
    ("3d_d", (2, 3, 4), {11: 1}, (1,)),
    ("3d_c", (2, 3, 4), {2: 1}, (0,)),
    ("3d_d_12x7x13", (12, 7, 13), {11: 1}, (1,)),
    ("3d_c_20x13x7", (20, 13, 7), {2: 1}, (0,)),
    ("axes_1d_0", (5,), {3: [0]}, (0,)),
    ("axes_1d_minus_1", (5,), {3: [-1]}, (1,)),
    ("axes_1d_0_1", (5,), {3: [0, 1]}, (0, 2)),
    ("axes_3d_3", (2, 3, 4), {3: [3]}, (3,)),
    ("axes_3d_minus_4", (2, 3, 4), {3: [-4], 2: 0}, (0,)),
    ("axes_replace_flags", (3, 4), {0: 1, 3: [0]}, (0,)),
    ("axes_out_of_range", (3, 4), {3: [7]}, ()),
    ("4d_unchanged", (2, 3, 4, 5), {0: 1}, ()),
]


@fixture("expand_dims")
def expand_dims_cases():
    out = []
    for i, (name, shape, params, axes) in enumerate(EXPAND_ROWS):
        x = numbered(shape, i)
        top = np.expand_dims(x, axes) if axes else x
        out.append(Case("expand_" + name, "ExpandDims", [x], top, params=params,
                        check=("same",)))
    return out


# Each order as the input axes that become the output's, innermost first.
PERMUTE_2D = ["wh", "hw"]
PERMUTE_3D = ["whc", "hwc", "wch", "cwh", "hcw", "chw"]
PERMUTE_4D = ["whdc", "hwdc", "wdhc", "dwhc", "hdwc", "dhwc",
              "whcd", "hwcd", "wchd", "cwhd", "hcwd", "chwd",
              "wdch", "dwch", "wcdh", "cwdh", "dcwh", "cdwh",
              "hdcw", "dhcw", "hcdw", "chdw", "dchw", "cdhw"]


def permuted(x, order):
    """numpy transpose by an order written innermost first."""
    names = {2: "hw", 3: "chw", 4: "cdhw"}[x.ndim]
    return np.transpose(x, [names.index(a) for a in reversed(order)])


@fixture("permute")
def permute_cases():
    cases = []
    shapes = {2: [(7, 13), (29, 1), (12, 3)],
              3: [(12, 7, 13), (3, 29, 1), (20, 1, 7), (36, 13, 7)],
              4: [(3, 2, 7, 5), (12, 3, 1, 13), (20, 7, 2, 3)]}
    orders = {2: PERMUTE_2D, 3: PERMUTE_3D, 4: PERMUTE_4D}
    seed = 0
    for dims in (2, 3, 4):
        for shape in shapes[dims]:
            seed += 1
            x = numbered(shape, seed)
            for index, order in enumerate(orders[dims]):
                name = "%dd%s_%d_%s" % (dims, "x".join(str(s) for s in shape), index, order)
                cases.append(Case(name, "Permute", [x], permuted(x, order), params={0: index},
                                  check=("same",)))
    x = numbered((64, 56, 56), 70)
    cases.append(Case("3d64x56x56_5_large", "Permute", [x], permuted(x, "chw"), params={0: 5},
                      check=("same",), large=True))
    cases.append(Case("1d29_5", "Permute", [numbered((29,), 71)], numbered((29,), 71),
                      params={0: 5}, check=("same",)))
    # Orders without a row for the blob, or outside the table.
    for name, shape, order, expect in (("2d_order_2", (7, 13), 2, "forward"),
                                       ("3d_order_6", (3, 7, 13), 6, "forward"),
                                       ("order_24", (3, 7, 13), 24, "load"),
                                       ("order_minus_1", (3, 7, 13), -1, "load")):
        cases.append(Case(name, "Permute", [numbered(shape, 72)], None, params={0: order},
                          expect=expect))
    return cases


def space_to_depth(x, s, offset_major):
    """numpy space to depth of a (c, h, w) blob; rows and columns past a whole
    block are dropped."""
    c, h, w = x.shape
    oh, ow = h // s, w // s
    blocks = x[:, :oh * s, :ow * s].reshape(c, oh, s, ow, s)  # c, y, dy, x, dx
    if offset_major:
        return blocks.transpose(2, 4, 0, 1, 3).reshape(s * s * c, oh, ow)
    return blocks.transpose(0, 2, 4, 1, 3).reshape(c * s * s, oh, ow)


@fixture("reorg")
def reorg_cases():
    cases = []
    seed = 0
    for shape in ((1, 4, 4), (3, 7, 13), (12, 13, 7), (20, 29, 29), (2, 1, 7), (24, 7, 1)):
        for s in (1, 2, 3):
            for offset_major in (0, 1):
                seed += 1
                x = numbered(shape, seed)
                if shape[1] < s or shape[2] < s:
                    continue
                name = "3d%s_s%d_%s" % ("x".join(str(v) for v in shape), s,
                                        "offset_major" if offset_major else "channel_major")
                cases.append(Case(name, "Reorg", [x], space_to_depth(x, s, offset_major),
                                  params={0: s, 1: offset_major}, check=("same",)))
    x = numbered((64, 56, 56), 80)
    cases.append(Case("3d64x56x56_s2_large", "Reorg", [x], space_to_depth(x, 2, 0),
                      params={0: 2}, check=("same",), large=True))
    # A 2-D blob is one channel; offset_major other than 0 counts as 1.
    x = numbered((8, 6), 81)
    cases.append(Case("2d6x8_s2", "Reorg", [x], space_to_depth(x[None], 2, 0), params={0: 2},
                      check=("same",)))
    x = numbered((2, 4, 4), 82)
    cases.append(Case("3d2x4x4_s2_offset_major_3", "Reorg", [x], space_to_depth(x, 2, 1),
                      params={0: 2, 1: 3}, check=("same",)))
    # Stride 0 refused at load (it would divide by zero); a negative stride
    # or an input smaller than the stride makes sizes below 1: no top.
    for name, shape, params, expect in (("stride_0", (3, 4, 4), {0: 0}, "load"),
                                        ("stride_minus_2", (3, 4, 4), {0: -2}, "empty"),
                                        ("narrower_than_stride", (3, 4, 2), {0: 3}, "empty"),
                                        ("lower_than_stride", (3, 2, 4), {0: 3}, "empty"),
                                        ("4d", (3, 2, 4, 4), {0: 2}, "refused")):
        cases.append(Case(name, "Reorg", [numbered(shape, 83)], None, params=params,
                          expect=expect))
    return cases


def shuffled(x, group, reverse):
    """numpy channel shuffle: groups of C / d channels, one from each in turn
    (d = group, or C / group reversed); 4-D blobs move whole channels."""
    c = x.shape[0]
    d = c // group if reverse else group
    return x.reshape((d, c // d) + x.shape[1:]).swapaxes(0, 1).reshape(x.shape)


@fixture("shuffle_channel")
def shuffle_channel_cases():
    cases = []
    seed = 0
    # Channel counts and groups that reach, once packed 4, 8 or 16: an odd
    # number of packed channels split in two, two to four groups within a
    # packed element, group counts that do not divide the packed channels,
    # and more than four groups; two groups of an even and an odd number of
    # packed channels at every packing (48: 3 elements of 16).
    rows = [(3, 3, 0), (12, 2, 0), (12, 3, 0), (12, 4, 0), (12, 6, 0), (12, 2, 1), (12, 4, 1),
            (20, 2, 0), (20, 5, 0), (20, 4, 1), (24, 2, 0), (24, 3, 0), (24, 8, 0), (24, 3, 1),
            (36, 2, 0), (36, 3, 0), (36, 4, 0), (36, 9, 1), (8, 4, 0), (8, 2, 1), (16, 2, 0),
            (16, 4, 0), (32, 2, 0), (32, 4, 1), (48, 2, 0), (48, 3, 0), (48, 16, 0), (40, 2, 0),
            (12, 1, 0),
            (12, 12, 1)]
    for c, group, reverse in rows:
        for h, w in ((7, 13), (1, 29)):
            seed += 1
            x = numbered((c, h, w), seed)
            name = "3d%dx%dx%d_g%d%s" % (c, h, w, group, "_reverse" if reverse else "")
            cases.append(Case(name, "ShuffleChannel", [x], shuffled(x, group, reverse),
                              params={0: group, 1: reverse}, check=("same",)))
    for c, group in ((12, 2), (24, 3), (16, 4)):
        seed += 1
        x = numbered((c, 2, 3, 5), seed)
        cases.append(Case("4d%dx2x3x5_g%d" % (c, group), "ShuffleChannel", [x],
                          shuffled(x, group, 0), params={0: group}, check=("same",)))
    x = numbered((24, 112, 112), 60)
    cases.append(Case("3d24x112x112_g2_large", "ShuffleChannel", [x], shuffled(x, 2, 0),
                      params={0: 2}, check=("same",), large=True))
    # A group that does not divide the channels has no shuffle (nor one that
    # undoes it): -100 in every class, packed or not; a group below 1
    # divides by zero.
    for name, c, params, expect in (("g0", 12, {0: 0}, "load"),
                                    ("g_minus_2", 12, {0: -2}, "load"),
                                    ("c6_g4", 6, {0: 4}, "empty"),
                                    ("c8_g3_reverse", 8, {0: 3, 1: 1}, "empty"),
                                    ("c8_g5_reverse", 8, {0: 5, 1: 1}, "empty"),
                                    ("c16_g3", 16, {0: 3}, "empty"),
                                    ("c12_g24_reverse", 12, {0: 24, 1: 1}, "empty")):
        cases.append(Case(name, "ShuffleChannel", [numbered((c, 3, 5), 61)], None, params=params,
                          expect=expect))
    return cases


def l2_normalized(x, spatial, channels, shared, eps, mode, scale):
    """The float64 Normalize of a (c, [d,] h, w) blob: the norm over the blob,
    each channel or each position, then the channel's (or the shared) scale."""
    x64 = x.astype(np.float64)
    c = x.shape[0]
    flat = x64.reshape(c, -1)

    def norm(s):
        if mode == 0:
            return np.sqrt(s + eps)
        if mode == 1:
            return np.maximum(np.sqrt(s), eps)
        return np.sqrt(np.maximum(s, eps))

    factors = np.full((c, 1), scale[0]) if shared else np.asarray(scale[:c],
                                                                  np.float64).reshape(c, 1)
    if spatial and channels:
        out = flat / norm(np.sum(flat * flat)) * factors
    elif spatial:
        out = flat / norm(np.sum(flat * flat, axis=1, keepdims=True)) * factors
    elif channels:
        out = flat / norm(np.sum(flat * flat, axis=0, keepdims=True)) * factors
    else:
        out = flat
    return out.reshape(x.shape).astype(F32)


@fixture("normalize")
def normalize_cases():
    cases = []
    eps = float(F32(0.0001))
    flag_rows = [("blob", 1, 1), ("channel", 1, 0), ("position", 0, 1), ("none", 0, 0)]
    seed = 0
    shapes = [(c, 7, 13) for c in CHANNELS] + [(12, 1, 29), (3, 13, 1), (20, 2, 3, 7),
                                               (3, 3, 1, 5)]
    for shape in shapes:
        for flag_name, spatial, channels in flag_rows:
            for mode in (0, 1, 2):
                for shared in ((0, 1) if mode == 0 else (0,)):
                    seed += 1
                    rng = np.random.default_rng(seed)
                    x = rng.standard_normal(shape).astype(F32)
                    c = shape[0]
                    scale = (rng.uniform(0.5, 2.0, 1 if shared else c)).astype(F32)
                    name = "%dd%s_%s_eps%d%s" % (len(shape), "x".join(str(s) for s in shape),
                                                flag_name, mode, "_shared" if shared else "")
                    cases.append(Case(name, "Normalize", [x],
                                      l2_normalized(x, spatial, channels, shared, eps, mode,
                                                    scale),
                                      params={0: spatial, 4: channels, 1: shared, 9: mode,
                                              3: len(scale)},
                                      weights=[scale], check=("rel", 1e-5, 1e-6),
                                      x86=("rel", 1e-5, 1e-6)))
    # Zeros: the epsilon guards the division and the blob stays zero.
    z = np.zeros((3, 4, 5), F32)
    for flag_name, spatial, channels in flag_rows[:3]:
        for mode in (0, 1):
            cases.append(Case("zeros_%s_eps%d" % (flag_name, mode), "Normalize", [z], z,
                              params={0: spatial, 4: channels, 9: mode, 3: 3},
                              weights=[np.ones(3, F32)], check=("rel", 1e-5, 1e-6)))
    big = np.random.default_rng(5).standard_normal((64, 56, 56)).astype(F32)
    scale = np.ones(64, F32)
    cases.append(Case("3d64x56x56_position_large", "Normalize", [big],
                      l2_normalized(big, 0, 1, 0, eps, 0, scale), params={3: 64},
                      weights=[scale], check=("rel", 1e-5, 1e-6), x86=("rel", 1e-5, 1e-6),
                      large=True))
    x = numbered((12, 3, 5), 40)
    cases.append(Case("scales_short", "Normalize", [x], None, params={3: 11},
                      weights=[np.ones(11, F32)], expect="forward"))
    cases.append(Case("scale_count_0", "Normalize", [x], None, params={3: 0}, expect="load"))
    return cases


def instance_normalized(x, eps, gamma=None, beta=None):
    if x[0].size == 1:
        # One value per channel (which torch refuses): mean x, variance 0.
        out = np.zeros(x.shape, np.float64)
        if beta is not None:
            out += beta.astype(np.float64).reshape((-1,) + (1,) * (x.ndim - 1))
        return out.astype(F32)
    import torch
    t = torch.from_numpy(x.astype(np.float64))[None]
    g = None if gamma is None else torch.from_numpy(gamma.astype(np.float64))
    b = None if beta is None else torch.from_numpy(beta.astype(np.float64))
    return torch.nn.functional.instance_norm(t, weight=g, bias=b, eps=eps)[0].numpy().astype(F32)


@fixture("instance_norm")
def instance_norm_cases():
    cases = []
    eps = float(F32(0.001))
    seed = 0
    shapes = [(c, 7, 13) for c in CHANNELS] + [(12, 1, 29), (3, 13, 1), (20, 1, 1),
                                               (12, 2, 3, 7), (3, 3, 1, 5)]
    for shape in shapes:
        for affine in (1, 0):
            seed += 1
            rng = np.random.default_rng(seed)
            x = (rng.standard_normal(shape) * 3 + 1).astype(F32)
            c = shape[0]
            name = "%dd%s_%s" % (len(shape), "x".join(str(s) for s in shape),
                                 "affine" if affine else "plain")
            if affine:
                gamma = rng.uniform(0.5, 2.0, c).astype(F32)
                beta = rng.standard_normal(c).astype(F32)
                cases.append(Case(name, "InstanceNorm", [x],
                                  instance_normalized(x, eps, gamma, beta), params={0: c},
                                  weights=[gamma, beta], check=("rel", 1e-5, 1e-5),
                                  x86=("rel", 1e-5, 1e-6)))
            else:
                cases.append(Case(name, "InstanceNorm", [x], instance_normalized(x, eps),
                                  params={0: c, 2: 0}, check=("rel", 1e-5, 1e-5),
                                  x86=("rel", 1e-5, 1e-6)))
    # A constant channel has no variance: beta (affine) or exactly 0.
    k = np.full((3, 4, 5), 2.5, F32)
    cases.append(Case("constant_plain", "InstanceNorm", [k], np.zeros_like(k),
                      params={0: 3, 2: 0, 1: 0.01}, check=("same",)))
    big = (np.random.default_rng(6).standard_normal((64, 56, 56)) * 2).astype(F32)
    cases.append(Case("3d64x56x56_plain_large", "InstanceNorm", [big],
                      instance_normalized(big, eps), params={0: 64, 2: 0},
                      check=("rel", 1e-4, 1e-5), large=True))
    x = numbered((12, 3, 5), 41)
    cases.append(Case("weights_short", "InstanceNorm", [x], None, params={0: 11},
                      weights=[np.ones(11, F32), np.zeros(11, F32)], expect="forward"))
    cases.append(Case("channel_count_0", "InstanceNorm", [x], None, params={0: 0},
                      expect="load"))
    return cases
