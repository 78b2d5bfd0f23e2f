"""Case table of Gemm: numpy float64 alpha * (beta * C + opA @ opB) over
transA x transB, every way of taking A, B and C from bottoms or weights, the
C broadcast types from weights and from bottom shapes (ties included), the
output forms, odd sizes and sizes the net packs by 4, 8 and 16, forced output
packings and small tile overrides (many tiles, several K tiles, partial edge
tiles), and the inputs a model file must not get through."""

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32

# Parameter ids.
ALPHA, BETA, TRANS_A, TRANS_B = 0, 1, 2, 3
CONST_A, CONST_B, CONST_C, CONST_M, CONST_N, CONST_K, CONST_TYPE_C = 4, 5, 6, 7, 8, 9, 10
ROWS_AS_CHANNELS, OUTPUT_PACKING, OUTPUT_TRANSPOSED = 11, 12, 14
TILE_M, TILE_N, TILE_K = 20, 21, 22

SMALL_TILES = {TILE_M: 16, TILE_N: 4, TILE_K: 16}


def values(shape, rng, form="float32"):
    x = rng.uniform(-1.0, 1.0, size=shape).astype(F32)
    if form == "float16":
        x = x.astype(np.float16).astype(F32)
    return x


def c_matrix(c, t, M, N):
    """C as the broadcast type reads it, float64 M x N."""
    flat = np.asarray(c, dtype=np.float64).reshape(-1)
    if t == 0:
        return np.full((M, N), flat[0])
    if t in (1, 2):
        return np.repeat(flat[:M, None], N, axis=1)
    if t == 3:
        return flat[:M * N].reshape(M, N)
    return np.repeat(flat[None, :N], M, axis=0)


# Bottom C shapes by name: the stored shape and the broadcast type its shape
# gives.
def bottom_c(kind, M, N, rng):
    shapes = {
        "row1d": ((M,), 1),
        "row2d": ((M, 1), 2),
        "full": ((M, N), 3),
        "col2d": ((1, N), 4),
        "col1d": ((N,), 4),
        "other3d": ((2, 3, 4), 0),
    }
    shape, t = shapes[kind]
    return values(shape, rng), t


def const_c(t, M, N, rng):
    shapes = {0: (1,), 1: (M,), 2: (M, 1), 3: (M, N), 4: (1, N)}
    return values(shapes[t], rng)


def gemm_case(name, M, N, K, seed, trans_a=0, trans_b=0, const_a=False, const_b=False,
              c_bottom=None, c_const=None, alpha=1.0, beta=1.0, rows_as_channels=0,
              transposed=0, params=None, a_form="2d", b_form="2d", weight_form="float32",
              extra_bottoms=(), b_extra=0, large=False):
    rng = np.random.default_rng(seed)
    a = values((M, K), rng, weight_form if const_a else "float32")
    b = values((K, N), rng, weight_form if const_b else "float32")
    a_stored = a.T if trans_a else a
    b_stored = b.T if trans_b else b
    if b_extra:
        # A bottom B holding b_extra values past K per column (more rows, or
        # longer rows under transB): the product reads its first K only.
        pad = [(0, 0), (0, b_extra)] if trans_b else [(0, b_extra), (0, 0)]
        b_stored = np.pad(b_stored, pad, constant_values=1e30)
    p = {ALPHA: float(alpha), BETA: float(beta), TRANS_A: trans_a, TRANS_B: trans_b,
         ROWS_AS_CHANNELS: rows_as_channels, OUTPUT_TRANSPOSED: transposed}
    bottoms, weights = [], []

    def stored(x, form):
        if form == "1d":
            return x.reshape(-1)
        if form == "3d":
            return x.reshape(x.shape[0], 1, x.shape[1])
        return x

    if const_a:
        p.update({CONST_A: 1, CONST_M: M, CONST_K: K})
        weights.append((a_stored, weight_form))
    else:
        bottoms.append(stored(a_stored, a_form))
    if const_b:
        p.update({CONST_B: 1, CONST_N: N, CONST_K: K})
        weights.append((b_stored, weight_form))
    else:
        bottoms.append(stored(b_stored, b_form))
    c, t = None, -1
    if c_const is not None:
        p.update({CONST_C: 1, CONST_TYPE_C: c_const, CONST_M: M, CONST_N: N})
        t = c_const
        if t != -1:
            c = const_c(t, M, N, rng)
            weights.append((c, "float32"))
    elif c_bottom is not None:
        c, t = bottom_c(c_bottom, M, N, rng)
        bottoms.append(c)
    bottoms += list(extra_bottoms)
    p.update(params or {})

    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    product = a64 @ b64
    c_term = np.zeros((M, N)) if t == -1 else beta * c_matrix(c, t, M, N)
    top = alpha * (c_term + product)
    # The sum's rounding grows with the magnitudes of its terms; the C term
    # and the scaling by alpha add a few roundings of their own.
    bound = abs(alpha) * (1e-5 * (np.abs(a64) @ np.abs(b64)) + 2e-7 * np.abs(c_term)) + 1e-6
    if transposed:
        top, bound = top.T, bound.T
    if rows_as_channels:
        top = top.reshape(top.shape[0], 1, top.shape[1])
        bound = bound.reshape(top.shape)
    return Case(name, "Gemm", bottoms, top.astype(F32), params=p, weights=weights,
                check=("bound", 1), x86=("bound", 2), bound=bound, large=large)


def refused(name, M, N, K, params, bottoms, weights=(), expect="forward"):
    p = dict(params)
    return Case(name, "Gemm", bottoms, None, params=p, weights=weights, expect=expect)


@fixture("gemm")
def gemm_cases():
    cases = []
    # Every way of taking the operands, at every transposition, over the odd
    # sizes; output forms, alpha and beta rotate through the rows.
    ways = [
        ("abc", dict(c_bottom="full")),
        ("ab_constC", dict(c_const=None)),  # broadcast type rotates below
        ("b_c_constA", dict(const_a=True, c_bottom="full")),
        ("c_constAB", dict(const_a=True, const_b=True, c_bottom="col1d")),
        ("b_constAC", dict(const_a=True, c_const=None)),
        ("a_constBC", dict(const_b=True, c_const=None)),
        ("none_constABC", dict(const_a=True, const_b=True, c_const=None)),
        ("ab_noC", dict()),
        ("a_constB_noC", dict(const_b=True)),
    ]
    sizes = [(7, 13, 3), (13, 1, 17), (1, 31, 7), (3, 7, 33), (17, 3, 13), (31, 33, 1),
             (33, 17, 31), (100, 7, 3), (3, 100, 13), (13, 3, 100), (257, 3, 7), (7, 257, 3),
             (3, 7, 257)]
    outputs = [(0, 0), (0, 1), (1, 0), (1, 1)]
    scales = [(1.0, 1.0), (2.0, 0.5), (-0.5, 1.0), (1.0, -2.0)]
    const_types = [-1, 0, 1, 2, 3, 4]
    i = 0
    for ta in (0, 1):
        for tb in (0, 1):
            for way, kw in ways:
                kw = dict(kw)
                if "c_const" in kw:
                    kw["c_const"] = const_types[i % len(const_types)]
                M, N, K = sizes[i % len(sizes)]
                rc, tr = outputs[i % len(outputs)]
                alpha, beta = scales[(i // 2) % len(scales)]
                name = "%s_tA%d_tB%d_%dx%dx%d" % (way, ta, tb, M, N, K)
                cases.append(gemm_case(name, M, N, K, i, trans_a=ta, trans_b=tb, alpha=alpha,
                                       beta=beta, rows_as_channels=rc, transposed=tr, **kw))
                i += 1

    # C from a bottom by its shape, at sizes the net packs (so C arrives
    # packed too) and at odd ones; a 1-D C as wide as both M and N is per
    # column; a shape no rule names adds its first value.
    for kind in ("row1d", "row2d", "full", "col2d", "col1d", "other3d"):
        for M, N, K in ((48, 16, 32), (7, 13, 17)):
            cases.append(gemm_case("bottomC_%s_%dx%dx%d" % (kind, M, N, K), M, N, K, 100 + i,
                                   c_bottom=kind, beta=0.5))
            i += 1
    cases.append(gemm_case("bottomC_1d_as_wide_as_M_and_N", 16, 16, 8, 200, c_bottom="col1d"))
    cases.append(gemm_case("bottomC_2d_1xN_with_M_1", 1, 16, 8, 201, c_bottom="col2d"))
    # Constant C of every type at packed sizes.
    for t in const_types:
        cases.append(gemm_case("constC_type%d_packed" % t, 32, 16, 16, 210 + t, c_const=t,
                               trans_a=1, alpha=2.0, beta=0.5))

    # Packed operands: every form the net hands a packing layer, at M, N, K
    # that reach packings 4, 8 and 16 (and 12, which is only 4).
    for ta, tb, M, N, K in ((0, 0, 48, 32, 16), (1, 0, 32, 48, 16), (0, 1, 16, 12, 48),
                            (1, 1, 12, 16, 32), (0, 0, 24, 40, 8)):
        for rc, tr in outputs:
            cases.append(gemm_case("packed_tA%d_tB%d_%dx%dx%d_rc%d_t%d" % (ta, tb, M, N, K, rc, tr),
                                   M, N, K, 300 + i, trans_a=ta, trans_b=tb, c_bottom="full",
                                   rows_as_channels=rc, transposed=tr))
            i += 1
    cases.append(gemm_case("packed_constA_tA1", 32, 16, 48, 320, trans_a=1, const_a=True,
                           c_bottom="row2d"))
    cases.append(gemm_case("packed_constB_tB1", 48, 32, 16, 321, trans_b=1, const_b=True,
                           c_const=3, transposed=1))

    # Output packings forced where they divide the outer output dimension.
    for forced in (1, 4, 8, 16):
        for tr in (0, 1):
            cases.append(gemm_case("output_packing%d_t%d" % (forced, tr), 48, 32, 13, 400 + forced,
                                   c_bottom="col1d", transposed=tr,
                                   params={OUTPUT_PACKING: forced}))

    # An output packed by 8 over several 12-column blocks of paired 8-row
    # blocks (and a 4-column block after them): sums that start from zero, a
    # scalar or one value per row and end in the output in one K tile, and
    # those that start from C per column or whole, or span several K tiles.
    for tag, extra in (("noC", dict()), ("scalarC", dict(c_const=0)),
                       ("rowC", dict(c_bottom="row2d")), ("colC", dict(c_const=4)),
                       ("fullC", dict(c_bottom="full")),
                       ("rowC_two_K_tiles", dict(c_const=1, params={TILE_K: 8}))):
        extra = dict(extra)
        params = {OUTPUT_PACKING: 8, **extra.pop("params", {})}
        cases.append(gemm_case("packed8_twelves_%s" % tag, 32, 40, 16, 450, beta=0.5,
                               params=params, **extra))

    # Small tile overrides: many tiles, several K tiles, partial edge tiles,
    # with every C path through the sum tile and the transposed output.
    for M, N, K, extra in ((33, 31, 100, dict(c_bottom="full")),
                           (100, 17, 33, dict(c_const=3, transposed=1)),
                           (48, 36, 40, dict(c_bottom="row1d", transposed=1)),
                           (31, 13, 257, dict(const_a=True, trans_a=1, c_const=4)),
                           (64, 48, 33, dict(const_b=True, trans_b=1, c_bottom="full",
                                             rows_as_channels=1)),
                           (17, 100, 31, dict(const_a=True, const_b=True, c_const=2,
                                              transposed=1, rows_as_channels=1))):
        cases.append(gemm_case("small_tiles_%dx%dx%d" % (M, N, K), M, N, K, 500 + M,
                               params=SMALL_TILES, alpha=2.0, beta=0.5, **extra))

    # 1-D and 3-D operands (the net packs a 1-D blob along w, a 3-D one
    # along c).
    cases.append(gemm_case("a_1d_K32", 1, 7, 32, 600, a_form="1d", c_bottom="col1d"))
    cases.append(gemm_case("b_1d_N16", 13, 16, 1, 601, b_form="1d"))
    cases.append(gemm_case("b_1d_transB_K48", 16, 1, 48, 602, b_form="1d", trans_b=1))
    cases.append(gemm_case("a_3d_b_3d", 16, 8, 32, 603, a_form="3d", b_form="3d",
                           c_bottom="row1d"))
    cases.append(gemm_case("a_3d_transA", 13, 8, 16, 604, a_form="3d", trans_a=1))
    # With one constant operand a third bottom is not C.
    cases.append(gemm_case("constA_three_bottoms_no_C", 7, 5, 3, 605, const_a=True,
                           extra_bottoms=[np.ones((7, 5), F32), np.ones((7, 5), F32)]))
    # Weights in half precision reach the product as floats.
    cases.append(gemm_case("constAB_float16_weights", 13, 7, 17, 606, const_a=True, const_b=True,
                           c_bottom="full", weight_form="float16"))

    # A bottom B with more than K values per column, beside a bottom A and
    # beside a constant one.
    cases.append(gemm_case("b_rows_longer_than_K", 7, 13, 5, 607, b_extra=3))
    cases.append(gemm_case("b_transB_rows_longer_than_K", 13, 16, 9, 608, trans_b=1, b_extra=4,
                           c_bottom="full"))
    cases.append(gemm_case("constA_b_transB_longer_than_K", 8, 16, 12, 609, const_a=True,
                           trans_b=1, b_extra=5, c_const=1))

    # A negative constantM that no constant operand uses (C of type -1).
    cases.append(gemm_case("constantM_negative_unused", 7, 5, 3, 610, c_const=-1,
                           params={CONST_M: -7}))

    # Benchmark-sized shapes, plain build only.
    cases.append(gemm_case("large_257_cube", 257, 257, 257, 700, c_bottom="col1d", large=True))
    cases.append(gemm_case("large_attention_512x64x512", 512, 64, 512, 701, const_a=True,
                           c_const=1, large=True))
    cases.append(gemm_case("large_recurrent_768x1x256", 768, 1, 256, 702, const_a=True,
                           large=True))

    # What a model file must not get through.
    rng = np.random.default_rng(800)
    a7x3, b3x5, b4x5 = values((7, 3), rng), values((3, 5), rng), values((4, 5), rng)
    cases += [
        refused("B_shorter_than_K_of_A", 7, 5, 3, {}, [a7x3, values((2, 5), rng)]),
        refused("K_of_A_differs_from_constantK", 7, 5, 3,
                {CONST_B: 1, CONST_N: 5, CONST_K: 4}, [a7x3], weights=[(b4x5, "float32")]),
        refused("K_of_B_differs_from_constantK", 7, 5, 4,
                {CONST_A: 1, CONST_M: 7, CONST_K: 4}, [b3x5],
                weights=[(values((7, 4), rng), "float32")]),
        refused("too_few_bottoms", 7, 5, 3, {}, [a7x3]),
        refused("constant_C_narrower_than_M", 7, 5, 3,
                {CONST_C: 1, CONST_TYPE_C: 1, CONST_M: 4}, [a7x3, b3x5],
                weights=[(values((4,), rng), "float32")]),
        refused("constant_C_type3_other_shape", 7, 5, 3,
                {CONST_C: 1, CONST_TYPE_C: 3, CONST_M: 5, CONST_N: 5}, [a7x3, b3x5],
                weights=[(values((5, 5), rng), "float32")]),
        refused("constantA_2", 7, 5, 3, {CONST_A: 2, CONST_M: 7, CONST_K: 3}, [b3x5],
                expect="load"),
        refused("constantC_minus_1", 7, 5, 3, {CONST_C: -1}, [a7x3, b3x5], expect="load"),
        refused("constantA_without_K", 7, 5, 3, {CONST_A: 1, CONST_M: 7}, [b3x5],
                expect="load"),
        refused("constantB_without_N", 7, 5, 3, {CONST_B: 1, CONST_K: 3}, [a7x3],
                expect="load"),
        refused("broadcast_type_5", 7, 5, 3, {CONST_C: 1, CONST_TYPE_C: 5}, [a7x3, b3x5],
                expect="load"),
        refused("output_packing_2", 7, 5, 3, {OUTPUT_PACKING: 2}, [a7x3, b3x5], expect="load"),
        refused("constant_A_short_weights", 7, 5, 3, {CONST_A: 1, CONST_M: 7, CONST_K: 3},
                [b3x5], weights=[(values((5, 3), rng), "float32")], expect="load"),
        refused("constant_A_int8_weights", 7, 5, 3, {CONST_A: 1, CONST_M: 7, CONST_K: 3},
                [b3x5], weights=[(np.arange(21) - 10, "int8")], expect="load"),
    ]
    return cases
