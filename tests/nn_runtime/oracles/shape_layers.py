"""Case tables of the shape and data-movement layers (Concat, Reshape,
Slice, Split, Tile, Embed, ArgMax). They only move scalars, so every class
must give the generic class's bits; the oracles are PyTorch and numpy on the
unpacked blobs. Each bottom is packed by the harness from its own extent, so
the channel counts below (3, 4, 8, 12, 16, 24, 29, 36, 48) mix the packings
1, 4, 8 and 16 within one join or cut."""

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32


def numbered(shape, seed):
    """Distinct values, so a scalar moved to the wrong place shows."""
    n = int(np.prod(shape))
    return (np.arange(n, dtype=np.float64) + seed * 1000 + 0.5).reshape(shape).astype(F32)


def _torch():
    import torch
    return torch


@fixture("concat")
def concat_cases():
    torch = _torch()
    cases = [
        # (name, axis, bottom shapes); packed-axis joins first.
        ("1d_16_8", 0, [(16,), (8,)]),
        ("1d_12_4", 0, [(12,), (4,)]),
        ("1d_7_13_axis5", 5, [(7,), (13,)]),
        ("1d_29_axis-9", -9, [(29,)]),
        ("2d_h4_h3", 0, [(4, 5), (3, 5)]),
        ("2d_h16_h4", 0, [(16, 3), (4, 3)]),
        ("2d_h16_h3", -2, [(16, 7), (3, 7)]),
        ("2d_h0_h8", 0, [(0, 7), (8, 7)]),
        ("3d_c8_c3", 0, [(8, 2, 3), (3, 2, 3)]),
        ("3d_c8_c3_c1", 0, [(8, 2, 3), (3, 2, 3), (1, 2, 3)]),
        ("3d_c8_c4", 0, [(8, 3, 1), (4, 3, 1)]),
        ("3d_c8_c8", 0, [(8, 2, 2), (8, 2, 2)]),
        ("3d_c8_c4_c4", 0, [(8, 1, 3), (4, 1, 3), (4, 1, 3)]),
        ("3d_c16_c8", 0, [(16, 2, 3), (8, 2, 3)]),
        ("3d_c32_c4", 0, [(32, 1, 3), (4, 1, 3)]),
        ("3d_c16_c8_c4_c3", 0, [(16, 3, 1), (8, 3, 1), (4, 3, 1), (3, 3, 1)]),
        ("3d_c16_c8_c8", 0, [(16, 1, 5), (8, 1, 5), (8, 1, 5)]),
        ("3d_c16_c32", 0, [(16, 2, 2), (32, 2, 2)]),
        ("3d_c12_c24_c29", 0, [(12, 3, 3), (24, 3, 3), (29, 3, 3)]),
        ("3d_c36_c48", 0, [(36, 1, 7), (48, 1, 7)]),
        # Plain bottoms into a packed top, runs of four rows and single rows.
        ("3d_c58_c58", 0, [(58, 3, 7), (58, 3, 7)]),
        # Plain bottoms, a group of four rows from three of them.
        ("3d_c2_c1_c5", 0, [(2, 2, 3), (1, 2, 3), (5, 2, 3)]),
        # Bottoms packed by 4 whole into a wider top, a top element from two bottoms.
        ("3d_c12_c4", 0, [(12, 3, 5), (4, 3, 5)]),
        ("3d_c116_c116", 0, [(116, 2, 3), (116, 2, 3)]),
        ("2d_h4_h12", 0, [(4, 5), (12, 5)]),
        ("3d_c6_c5_c13", 0, [(6, 2, 5), (5, 2, 5), (13, 2, 5)]),
        ("3d_single_c24", 0, [(24, 2, 3)]),
        ("4d_c8_c24", 0, [(8, 2, 3, 2), (24, 2, 3, 2)]),
        ("4d_c4_c3_c1", 0, [(4, 2, 1, 3), (3, 2, 1, 3), (1, 2, 1, 3)]),
        # Inner-axis joins: one packing for all bottoms.
        ("2d_w_h16", 1, [(16, 3), (16, 5)]),
        ("2d_w_h3_axis-1", -1, [(3, 2), (3, 7)]),
        ("3d_h_c24", 1, [(24, 2, 3), (24, 5, 3)]),
        ("3d_w_c29", 2, [(29, 2, 3), (29, 2, 1)]),
        ("3d_w_c16", -1, [(16, 3, 2), (16, 3, 7)]),
        ("4d_d_c12", 1, [(12, 1, 2, 3), (12, 3, 2, 3)]),
        ("4d_h_c48", 2, [(48, 2, 1, 3), (48, 2, 3, 3)]),
        ("4d_w_c36", 3, [(36, 2, 2, 1), (36, 2, 2, 4)]),
        ("4d_w_c7_axis-1", -1, [(7, 3, 2, 2), (7, 3, 2, 5)]),
    ]
    out = []
    for i, (name, axis, shapes) in enumerate(cases):
        xs = [numbered(s, i * 10 + j) for j, s in enumerate(shapes)]
        dim = 0 if len(shapes[0]) == 1 else axis if axis < 0 else axis
        top = torch.cat([torch.from_numpy(x) for x in xs], dim=dim).numpy()
        out.append(Case(name, "Concat", xs, top, params={0: axis}, check=("same",),
                        top_packing="ladder"))
    # Bottoms that break the join's preconditions are refused.
    for name, axis, shapes in (
            ("refuse_dims_differ", 0, [(8, 2, 3), (8, 6)]),
            ("refuse_w_differs", 0, [(8, 2, 3), (4, 2, 4)]),
            ("refuse_c_differs_in_w_join", 2, [(8, 2, 3), (4, 2, 3)]),
            ("refuse_2d_w_differs", 0, [(4, 5), (3, 6)])):
        out.append(Case(name, "Concat", [numbered(s, 90) for s in shapes], None,
                        params={0: axis}, expect="forward"))
    out.append(Case("refuse_all_empty", "Concat", [numbered((0, 3), 91), numbered((0, 3), 92)],
                    None, params={0: 0}, expect="forward"))
    # Benchmark-sized shapes, plain build only.
    big = [numbered((64, 56, 56), 95), numbered((29, 56, 56), 96)]
    out.append(Case("large_3d_c64_c29", "Concat", big,
                    np.concatenate(big, axis=0), params={0: 0}, check=("same",), large=True,
                    top_packing="ladder"))
    return out


def _runtime_shape(w, h, d, c, ndim):
    return {1: (w,), 2: (h, w), 3: (c, h, w), 4: (c, d, h, w)}[ndim]


def _permuted_reshape(x, shape):
    """Reshape in channel-last order: the outermost axis moves innermost,
    the reshape runs there, and the target's innermost axis moves back out."""
    last = np.moveaxis(x, 0, -1) if x.ndim > 1 else x
    if len(shape) == 1:
        return last.reshape(shape)
    return np.moveaxis(last.reshape(shape[1:] + shape[:1]), -1, 0)


@fixture("reshape")
def reshape_cases():
    torch = _torch()
    A = -233
    cases = [
        # (name, bottom shape, (w, h, d, c), permute, resolved (w, h, d, c))
        ("3d_to_1d", (2, 3, 4), (-1, A, A, A), 0, (24, 1, 1, 1)),
        ("3d_to_1d_permute", (2, 3, 4), (-1, A, A, A), 1, (24, 1, 1, 1)),
        ("2d_shared", (2, 3), (-1, 0, A, A), 0, (3, 2, 1, 1)),
        ("3d_infer_h", (2, 4, 6), (8, -1, A, 0), 0, (8, 3, 1, 2)),
        ("4d_infer_d", (12, 2, 3, 4), (4, 6, -1, 4), 0, (4, 6, 3, 4)),
        ("2d_rows", (2, 3), (2, 3, A, A), 0, (2, 3, 1, 1)),
        ("2d_rows_permute", (2, 3), (2, 3, A, A), 1, (2, 3, 1, 1)),
        ("3d_c48_keep_c", (48, 2, 3), (-1, 1, A, 0), 0, (6, 1, 1, 48)),
        ("3d_c48_to_c16", (48, 2, 3), (-1, 1, A, 16), 0, (18, 1, 1, 16)),
        ("3d_c24_to_h12", (24, 3, 4), (-1, 12, A, A), 0, (24, 12, 1, 1)),
        ("3d_c24_to_h24", (24, 3, 4), (-1, 24, A, A), 0, (12, 24, 1, 1)),
        ("3d_c24_to_h6", (24, 3, 4), (-1, 6, A, A), 0, (48, 6, 1, 1)),
        ("3d_c29_to_h29", (29, 2, 3), (-1, 29, A, A), 0, (6, 29, 1, 1)),
        ("4d_to_3d_keep_c", (4, 2, 3, 2), (-1, 1, A, 0), 0, (12, 1, 1, 4)),
        ("1d_to_3d", (96,), (4, 2, A, 12), 0, (4, 2, 1, 12)),
        ("1d_to_4d", (96,), (2, 2, 2, -1), 0, (2, 2, 2, 12)),
        ("3d_c36_to_4d", (36, 1, 7), (7, 1, 4, 9), 0, (7, 1, 4, 9)),
        ("2d_h12_to_3d_c3", (12, 5), (5, 4, A, 3), 0, (5, 4, 1, 3)),
        ("3d_c12_permute_to_3d", (12, 2, 3), (6, 2, A, -1), 1, (6, 2, 1, 6)),
        ("3d_c24_permute_to_2d", (24, 1, 3), (-1, 8, A, A), 1, (9, 8, 1, 1)),
        ("4d_c8_permute_to_4d", (8, 2, 3, 2), (2, 3, 4, -1), 1, (2, 3, 4, 4)),
        ("4d_c16_permute_to_3d", (16, 3, 2, 1), (3, 2, A, 16), 1, (3, 2, 1, 16)),
    ]
    out = []
    for i, (name, shape, (w, h, d, c), permute, resolved) in enumerate(cases):
        x = numbered(shape, i)
        ndim = 1 if h == A else 2 if c == A else 3 if d == A else 4
        target = _runtime_shape(*resolved, ndim)
        if permute:
            top = _permuted_reshape(x, target)
        else:
            top = torch.reshape(torch.from_numpy(x), target).numpy()
        params = {k: v for k, v in ((0, w), (1, h), (11, d), (2, c), (3, permute)) if v != A}
        out.append(Case(name, "Reshape", [x], top, params=params, check=("same",),
                        top_packing="ladder" if ndim > 1 or permute else None))
    # Shapes that are not whole shapes of the input have no output (-100),
    # a 1-D one in the x86 classes too.
    for name, shape, params in (
            ("refuse_two_inferred", (2, 3, 4), {0: -1, 1: -1, 2: 2}),
            ("refuse_count_1d", (4,), {0: 5}),
            ("refuse_count_flatten", (2, 3, 4), {0: 20}),
            ("refuse_count_flatten_packed", (16, 3, 4), {0: 48}),
            ("refuse_shared_header_larger", (2, 4, 6), {0: 8, 1: 8, 2: 0}),
            ("refuse_shared_header_larger_4d", (4, 2, 3, 2), {0: 3, 1: 3, 11: 3, 2: 0}),
            ("refuse_negative_extent", (2, 3, 4), {0: -5, 1: 2, 2: 2}),
            ("refuse_empty_input", (0, 3), {0: -1, 1: 3}),
            ("refuse_permute_count", (2, 3, 4), {0: 5, 1: 5, 3: 1})):
        out.append(Case(name, "Reshape", [numbered(shape, 80)], None, params=params,
                        expect="empty"))
    out.append(Case("large_3d_c64_to_2d", "Reshape", [numbered((64, 56, 56), 97)],
                    numbered((64, 56, 56), 97).reshape(64, 56 * 56), params={0: -1, 1: 64},
                    check=("same",), large=True, top_packing="ladder"))
    return out


def _slice_sizes(extent, tops, sizes=None, ends=None):
    """The sizes rule, worked out top by top."""
    out, q = [], 0
    for i in range(tops):
        if ends is not None:
            s = extent - q if i == tops - 1 else (ends[i] + extent - q if ends[i] < 0 else ends[i] - q)
        else:
            s = (extent - q) // (tops - i) if sizes[i] == -233 else sizes[i]
        out.append(s)
        q += s
    return out


@fixture("slice")
def slice_cases():
    E = -233
    cases = [
        # (name, bottom shape, axis, tops, slice_sizes, slice_ends)
        ("1d10_even_shares", (10,), 0, 3, [E, E, E], None),
        ("1d10_share_between", (10,), 0, 3, [2, E, 3], None),
        ("1d10_ends", (10,), 0, 3, None, [3, -2]),
        ("1d10_ends_single_top", (10,), 0, 1, None, [7]),
        ("1d10_axis5", (10,), 5, 2, [4, 6], None),
        ("1d24_16_8", (24,), 0, 2, [16, 8], None),
        ("1d29_shares", (29,), 0, 3, [E, E, E], None),
        ("2d12x5_4_6_2", (12, 5), 0, 3, [4, 6, 2], None),
        ("2d16x3_w", (16, 7), 1, 2, [3, 4], None),
        ("2d3x7_w_axis-1", (3, 7), -1, 2, None, [2]),
        ("3d24_8_4_12", (24, 1, 3), 0, 3, [8, 4, 12], None),
        ("3d12_8_4", (12, 2, 3), 0, 2, [8, 4], None),
        ("3d24_16_8", (24, 2, 2), 0, 2, [16, 8], None),
        ("3d48_16_24_8", (48, 1, 3), 0, 3, [16, 24, 8], None),
        ("3d29_shares", (29, 2, 3), 0, 2, [E, E], None),
        # A packed bottom into plain tops, runs of four lanes and single lanes.
        ("3d116_58_58", (116, 3, 7), 0, 2, [58, 58], None),
        # Plain tops: four lanes into three of them; tops ending inside a
        # group of four, the rest of the bottom cut off.
        ("3d8_2_1_5", (8, 2, 3), 0, 3, [2, 1, 5], None),
        ("3d24_6_7_rest_dropped", (24, 2, 5), 0, 2, [6, 7], None),
        # Whole bottom elements into tops packed by 4, one element into two tops.
        ("3d16_4_12", (16, 3, 5), 0, 2, [4, 12], None),
        ("3d232_116_116", (232, 2, 3), 0, 2, [116, 116], None),
        ("2d16x5_12_4", (16, 5), 0, 2, [12, 4], None),
        ("3d24_6_5_13", (24, 2, 5), 0, 3, [6, 5, 13], None),
        ("3d36_ends", (36, 1, 2), 0, 3, None, [12, -8]),
        ("3d24_end_-8", (24, 2, 1), 0, 2, None, [-8]),
        ("3d12_one_top_of_8", (12, 1, 3), 0, 1, [8], None),
        ("3d24_4_of_24", (24, 1, 3), 0, 2, [4, 8], None),
        ("3d16_h", (16, 5, 3), 1, 2, [2, 3], None),
        ("3d16_w_axis-1", (16, 3, 5), -1, 3, [1, E, E], None),
        ("3d3_w", (3, 2, 7), 2, 2, [3, 4], None),
        ("4d48_c", (48, 2, 1, 3), 0, 2, [32, 16], None),
        ("4d8_d", (8, 5, 2, 1), 1, 2, [2, 3], None),
        ("4d12_h", (12, 2, 4, 3), 2, 2, None, [1]),
        ("4d24_w", (24, 2, 1, 5), 3, 2, [2, 3], None),
    ]
    out = []
    for i, (name, shape, axis, tops, sizes, ends) in enumerate(cases):
        x = numbered(shape, i)
        a = 0 if x.ndim == 1 else axis % x.ndim
        parts, q = [], 0
        for s in _slice_sizes(shape[a], tops, sizes, ends):
            index = [slice(None)] * x.ndim
            index[a] = slice(q, q + s)
            parts.append(x[tuple(index)])
            q += s
        params = {1: axis}
        if sizes is not None:
            params[0] = sizes
        if ends is not None:
            params[2] = ends
        out.append(Case(name, "Slice", [x], parts, params=params, check=("same",),
                        top_packing="ladder"))
    # Sizes that do not fit the tops or the extent are refused; so is a top
    # of size 0 (it cannot be made).
    for name, shape, tops, params in (
            ("refuse_too_few_sizes", (12, 2, 3), 3, {0: [4, 4]}),
            ("refuse_too_few_ends", (12, 2, 3), 3, {2: [4]}),
            ("refuse_no_sizes", (12, 2, 3), 2, {}),
            ("refuse_negative_size", (12, 2, 3), 2, {0: [-4, 8]}),
            ("refuse_past_extent", (12, 2, 3), 2, {0: [8, 8]}),
            ("refuse_ends_decrease", (12, 2, 3), 3, {2: [8, 4]}),
            ("refuse_end_past_extent", (10,), 2, {2: [14]}),
            ("refuse_size_0", (12, 2, 3), 2, {0: [0, 12]})):
        out.append(Case(name, "Slice", [numbered(shape, 85)], None, params=params,
                        expect="forward", top_count=tops))
    big = numbered((64, 56, 56), 98)
    out.append(Case("large_3d_c64_16_48", "Slice", [big], [big[:16], big[16:]],
                    params={0: [16, 48]}, check=("same",), large=True, top_packing="ladder"))
    return out


@fixture("split")
def split_cases():
    shapes = [("1d29", (29,)), ("2d12x5", (12, 5)), ("3d24x2x3", (24, 2, 3)),
              ("3d3x2x3", (3, 2, 3)), ("4d16x2x1x3", (16, 2, 1, 3))]
    return [Case(name, "Split", [numbered(shape, i)], [numbered(shape, i)] * 3,
                 check=("same",), top_packing="ladder")
            for i, (name, shape) in enumerate(shapes)]


def _tile_reps(shape, axis, count, repeats):
    """numpy.tile's repeats, and the shape the bottom is seen in, for the
    layer's factors: a list names the outermost axes first, with its third
    from last entry on depth for a 4-D bottom and on channels otherwise."""
    dims = len(shape)
    if repeats:
        n = len(repeats)
        if n == 3 and dims == 4:
            return shape, (1,) + tuple(repeats)
        if n == 4 and dims == 3:
            return (shape[0], 1) + shape[1:], tuple(repeats)
        return shape, tuple(repeats)
    reps = [1] * dims
    if dims == 1 or axis < dims:  # an axis the bottom lacks repeats nothing
        reps[0 if dims == 1 else axis] = count
    return shape, tuple(reps)


@fixture("tile")
def tile_cases():
    cases = [
        # (name, bottom shape, tile_axis, tile_count, repeat_list)
        ("3d_channels_twice", (2, 1, 2), 0, 2, None),
        ("2d_list_2_3", (1, 2), 0, 1, [2, 3]),
        ("default_shares", (3, 2, 5), 0, 1, None),
        ("list_1_1_1_shares", (3, 2, 5), 0, 1, [1, 1, 1]),
        ("list_1_1_on_3d", (3, 2, 5), 0, 1, [1, 1]),
        ("list_1_1_1_1_on_3d", (3, 2, 5), 0, 1, [1, 1, 1, 1]),
        ("1d_any_axis", (7,), 2, 3, None),
        ("3d_axis3_nothing", (3, 2, 5), 3, 4, None),
        ("4d_depth_twice", (3, 2, 2, 3), 1, 2, None),
        ("4d_list_2_1_1", (3, 2, 2, 3), 0, 1, [2, 1, 1]),
        ("3d_list_2_1_1", (3, 2, 3), 0, 1, [2, 1, 1]),
        ("3d_w_13", (29, 1, 3), 2, 13, None),
        ("3d_h_3", (12, 7, 2), 1, 3, None),
        ("2d_h_4", (3, 7), 0, 4, None),
        ("4d_list_all", (2, 3, 1, 2), 0, 1, [2, 3, 2, 2]),
        ("2d_to_3d", (3, 4), 0, 1, [3, 2, 1]),
        ("1d_to_2d", (5,), 0, 1, [3, 2]),
    ]
    out = []
    for i, (name, shape, axis, count, repeats) in enumerate(cases):
        x = numbered(shape, i)
        seen, reps = _tile_reps(shape, axis, count, repeats)
        params = {0: axis, 1: count}
        if repeats:
            params[2] = repeats
        out.append(Case(name, "Tile", [x], np.tile(x.reshape(seen), reps), params=params,
                        check=("same",)))
    for name, params, expect in (("refuse_negative_count", {0: 0, 1: -2}, "load"),
                                 ("refuse_negative_list", {2: [2, -1, 1]}, "load"),
                                 ("refuse_zero_count", {0: 1, 1: 0}, "forward"),
                                 ("refuse_list_of_5", {2: [1, 1, 1, 1, 2]}, "forward")):
        out.append(Case(name, "Tile", [numbered((3, 2, 5), 70)], None, params=params,
                        expect=expect))
    return out


def ids(values):
    """A bottom whose elements hold the given 32-bit integer ids."""
    return np.asarray(values, dtype=np.int32).view(F32)


@fixture("embed")
def embed_cases():
    torch = _torch()
    import torch.nn.functional as F
    rng = np.random.default_rng(15)
    out = []
    cases = [
        # (name, ids, output_width, vocabulary_size, bias)
        ("clamped_ids", [-5, 0, 3, 9, 10, 1000], 4, 10, False),
        ("clamped_ids_bias", [-5, 0, 3, 9, 10, 1000], 4, 10, True),
        ("1d_3_ids", [2, 0, 1], 7, 3, True),
        ("2d_ids", [[0, 12, 3, 28], [7, 7, 1, 13]], 13, 29, False),
        ("3d_ids_channel_gap", [[[1, 2, 0]], [[2, 2, 1]], [[0, 1, 2]]], 5, 3, True),
    ]
    for name, values, width, vocab, bias in cases:
        table = rng.standard_normal((vocab, width)).astype(F32)
        b = rng.standard_normal(width).astype(F32)
        x = np.asarray(values, dtype=np.int32)
        rows = F.embedding(torch.from_numpy(np.clip(x, 0, vocab - 1).reshape(-1)).long(),
                           torch.from_numpy(table))
        if bias:
            rows = rows + torch.from_numpy(b)
        weights = [(table, "float32")] + ([b] if bias else [])
        out.append(Case(name, "Embed", [ids(x)], rows.numpy(),
                        params={0: width, 1: vocab, 2: int(bias), 3: width * vocab},
                        weights=weights, check=("same",)))
    table = np.arange(12, dtype=F32)
    for name, params, weights, expect in (
            ("refuse_vocabulary_0", {0: 4, 1: 0, 3: 12}, [(table, "float32")], "load"),
            ("refuse_width_0", {0: 0, 1: 3, 3: 12}, [(table, "float32")], "load"),
            ("refuse_short_table", {0: 4, 1: 4, 3: 12}, [(table, "float32")], "load"),
            ("refuse_int8_table", {0: 4, 1: 3, 3: 12}, [(table, "int8")], "load"),
            ("refuse_missing_bias", {0: 4, 1: 3, 2: 1, 3: 12}, [(table, "float32")], "load")):
        out.append(Case(name, "Embed", [ids([0, 1])], None, params=params, weights=weights,
                        expect=expect))
    out.append(Case("refuse_no_ids", "Embed", [ids(np.zeros((0,), np.int32))], None,
                    params={0: 4, 1: 3, 3: 12}, weights=[(table, "float32")], expect="forward"))
    return out


@fixture("argmax")
def argmax_cases():
    rng = np.random.default_rng(16)
    ties = np.round(rng.standard_normal((3, 3, 5)), 1).astype(F32)
    cases = [
        # (name, bottom, output_values, k)
        ("default_last_of_equal_maxima", np.array([5, 1, 5, 2], F32), None, None),
        ("values_k3", np.array([0.1, 0.7, 0.3, 0.7], F32), 1, 3),
        ("k_equals_n", np.array([2, 1, 2, 3, 1, 2, 0], F32), 1, 7),
        ("2d_one_sequence", np.round(rng.standard_normal((3, 7)), 1).astype(F32), 0, 5),
        ("3d_channel_gap_ties", ties, 1, 13),
        ("4d_29", rng.standard_normal((29, 1, 2, 1)).astype(F32), 1, 29),
    ]
    out = []
    for name, x, values, k in cases:
        flat = x.reshape(-1).astype(np.float64)
        order = np.lexsort((-np.arange(flat.size), -flat))[:k or 1]
        positions = order.astype(F32)
        top = np.stack([flat[order].astype(F32), positions]) if values else positions[None, :]
        params = {}
        if values is not None:
            params[0] = values
        if k is not None:
            params[1] = k
        out.append(Case(name, "ArgMax", [x], top, params=params, check=("same",)))
    # A NaN ranks below every number, NaNs among themselves by position.
    x = np.array([np.nan, 2, np.nan, 1, 3, np.nan, -1, 2, 0], F32)
    order = [4, 7, 1, 3, 8, 6, 5, 2, 0]
    out.append(Case("nan_below_every_number", "ArgMax", [x],
                    np.stack([x[order], np.array(order, F32)]), params={0: 1, 1: 9},
                    check=("bits",)))
    for name, k in (("refuse_k_0", 0), ("refuse_k_above_n", 5), ("refuse_k_negative", -1)):
        out.append(Case(name, "ArgMax", [np.arange(4, dtype=F32)], None, params={1: k},
                        expect="forward"))
    return out
