"""Case table of UnaryOp: the twenty operations against PyTorch in float64
(rounded to float32 at the end), on arguments inside each operation's
domain, over shapes whose channel lengths reach every vector width and
tail of every level (1, 3, 4, 7, 11, 15, 16, 17, 23, 31, 33 floats) and
whose channel counts reach every packing (1, 4, 8, 16)."""

import numpy as np
import torch

from vexa_export import Case, fixture

F32 = np.float32

# Runtime axis order (outermost first).
SHAPES = [("1d33", (33,)), ("1d23", (23,)), ("2d4x4", (4, 4)), ("2d3x5", (3, 5)),
          ("3d1x1x1", (1, 1, 1)), ("3d2x1x3", (2, 1, 3)), ("3d1x1x16", (1, 1, 16)),
          ("3d3x1x11", (3, 1, 11)), ("3d4x1x15", (4, 1, 15)), ("3d8x1x17", (8, 1, 17)),
          ("3d16x1x7", (16, 1, 7)), ("3d5x1x31", (5, 1, 31)), ("4d3x2x1x2", (3, 2, 1, 2)),
          ("4d16x1x2x2", (16, 1, 2, 2))]
LARGE = [("3d64x56x56", (64, 56, 56))]

# Rounding cases: ties both ways, negatives near zero, and magnitudes past
# 2^23 and 2^31 (integral already; SSE2 has no rounding instruction).
ROUNDING = [0.5, 1.5, 2.5, -0.5, -2.5, -3.5, -0.7, 0.0, -0.0, 3e9, -3e9, 9e6 + 1, -8388609.0]


def domain(name, n, r):
    """n float32 arguments of operation `name`."""
    normal = r.standard_normal(n)
    if name in ("sqrt", "rsqrt", "log", "log10"):
        x = np.abs(normal) * 4 + 0.01
    elif name == "reciprocal":
        x = np.where(normal < 0, -1, 1) * (np.abs(normal) * 4 + 0.05)
    elif name in ("asin", "acos"):
        x = r.uniform(-1, 1, n)
    elif name == "exp":
        x = normal * 8
    elif name in ("sin", "cos"):
        x = normal * 4
    elif name == "tan":
        x = r.uniform(-1.2, 1.2, n)
    elif name == "tanh":
        x = normal * 3
    elif name in ("floor", "ceil", "round", "trunc", "abs", "neg", "square"):
        x = normal * 6
        for i, v in enumerate(ROUNDING):
            if i * 3 < n and name != "square":
                x[i * 3] = v
    else:
        x = normal * 3
    return x.astype(F32)


# (op_type, name, torch function, generic check against the oracle, x86
# classes against the generic class). Library operations: 2 ulps; the
# estimate-based generic SQRT, RSQRT and RECIPROCAL: rel 1e-6. The x86
# bounds are those of the vector math (a lane may be a vector lane in one
# class and a tail value in the generic one, or the reverse).
OPS = [
    (0, "abs", torch.abs, ("ulp", 0), ("same",)),
    (1, "neg", torch.neg, ("ulp", 0), ("same",)),
    (2, "floor", torch.floor, ("ulp", 0), ("same",)),
    (3, "ceil", torch.ceil, ("ulp", 0), ("same",)),
    (4, "square", torch.square, ("ulp", 0), ("same",)),
    (5, "sqrt", torch.sqrt, ("rel", 1e-6, 0), ("rel", 4e-7, 0)),
    # Vector lanes of the x86 classes: the bare estimate.
    (6, "rsqrt", torch.rsqrt, ("rel", 1e-6, 0), ("rel", 1.5 / 4096 + 2e-7, 0)),
    # The unfused exponential drifts by about |x| ulps (|x| < 40 here).
    (7, "exp", torch.exp, ("ulp", 2), ("rel", 6e-6, 0)),
    (8, "log", torch.log, ("ulp", 2), ("rel", 3e-7, 1e-7)),
    (9, "sin", torch.sin, ("ulp", 2), ("rel", 0, 2e-6)),
    (10, "cos", torch.cos, ("ulp", 2), ("rel", 0, 2e-6)),
    (11, "tan", torch.tan, ("ulp", 2), ("rel", 1.5e-6, 2e-7)),
    (12, "asin", torch.asin, ("ulp", 2), ("rel", 0, 5e-7)),
    (13, "acos", torch.acos, ("ulp", 2), ("rel", 0, 6e-7)),
    (14, "atan", torch.atan, ("ulp", 2), ("rel", 0, 3e-7)),
    (15, "reciprocal", torch.reciprocal, ("rel", 1e-6, 0), ("rel", 4e-7, 0)),
    (16, "tanh", torch.tanh, ("ulp", 2), ("rel", 0, 6e-7)),
    (17, "log10", torch.log10, ("ulp", 2), ("rel", 4e-7, 1e-7)),
    (18, "round", torch.round, ("ulp", 0), ("same",)),
    (19, "trunc", torch.trunc, ("ulp", 0), ("same",)),
]


@fixture("unary_op")
def unary_op_cases():
    cases = []
    for op_type, name, fn, check, x86 in OPS:
        r = np.random.default_rng(4300 + op_type)
        for shape_name, shape in SHAPES + LARGE:
            x = domain(name, int(np.prod(shape)), r).reshape(shape)
            top = fn(torch.from_numpy(x.astype(np.float64))).numpy()
            cases.append(Case("%s_%s" % (name, shape_name), "UnaryOp", [x], top,
                              params={0: op_type}, check=check, x86=x86,
                              large=(shape_name, shape) in LARGE, generic_writes_gaps=True))
    # The rounding operations give the C library's sign of zero (−0 where a
    # negative value rounds to zero) and keep NaN, at every position of a
    # run of 31 (every vector width and the single values): value i of
    # channel q is signed[(i + q) % 5], so each position meets each value.
    # ROUND and TRUNC in the SSE2 class's vector lanes give +0 instead, so
    # there the x86 classes are held to the value only (their signs:
    # unary_op_layer_test.cc, SignOfARoundedZeroInEveryPosition).
    signed = np.array([-0.2, -0.4, -0.0, np.nan, -0.7], F32)
    x = signed[(np.arange(31)[None, None, :] + np.arange(5)[:, None, None]) % 5]
    for op_type, name, fn, x86 in ((2, "floor", torch.floor, ("bits",)),
                                   (3, "ceil", torch.ceil, ("bits",)),
                                   (18, "round", torch.round, ("ulp", 0)),
                                   (19, "trunc", torch.trunc, ("ulp", 0))):
        cases.append(Case("%s_signed_zeros_and_nan" % name, "UnaryOp", [x],
                          fn(torch.from_numpy(x.astype(np.float64))).numpy(),
                          params={0: op_type}, check=("bits",), x86=x86,
                          generic_writes_gaps=True))
    x = domain("abs", 3 * 7, np.random.default_rng(4399)).reshape(3, 1, 7)
    # Without id 0 the layer computes ABS.
    cases.append(Case("default_is_abs", "UnaryOp", [x], np.abs(x), check=("ulp", 0),
                      generic_writes_gaps=True))
    for op_type in (20, -1, 1000):
        cases.append(Case("op_type_%d" % op_type, "UnaryOp", [x], None, params={0: op_type},
                          expect="load"))
    return cases
