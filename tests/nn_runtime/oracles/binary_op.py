"""Case table of BinaryOp: the twelve operations over pairs of shapes that
exercise the rank alignment and every broadcast form, and scalar mode,
against PyTorch in float64 (rounded to float32 at the end). Shapes are in
the runtime's axis order (outermost first); run lengths 7, 9, 11, 23 and 31
reach every vector width and the single values after them, channel counts
3, 8, 12, 16, 24 and 29 every packing and the unpackable ones."""

import numpy as np
import torch

from vexa_export import Case, fixture

F32 = np.float32

NAMES = ["add", "sub", "mul", "div", "max", "min", "pow", "rsub", "rdiv", "rpow", "atan2",
         "ratan2"]

# (name, first shape, second shape).
PAIRS = [
    ("same_3d", (8, 3, 11), (8, 3, 11)),
    ("same_3d_c29", (29, 1, 7), (29, 1, 7)),
    ("same_1d", (31,), (31,)),
    ("same_2d", (12, 9), (12, 9)),
    ("same_4d", (16, 2, 3, 5), (16, 2, 3, 5)),
    ("scalar_second", (16, 2, 23), (1,)),
    ("scalar_first", (1,), (24, 1, 9)),
    ("scalar_1d", (31,), (1,)),
    ("per_channel", (16, 3, 11), (16,)),
    ("per_channel_first_c12", (12,), (12, 2, 9)),
    ("per_channel_c29", (29, 2, 31), (29,)),
    ("per_channel_c3_w3", (3, 4, 3), (3,)),
    ("row_vector", (3, 5, 23), (23,)),
    ("per_row_2d", (8, 7), (8,)),
    ("row_2d", (5, 8), (8,)),
    ("rows_over_channels", (24, 3, 7), (24, 3)),
    ("3d_against_4d", (16, 3, 5, 7), (16, 3, 5)),
    ("2d_against_4d", (8, 4, 3, 9), (8, 4)),
    ("per_channel_4d", (24, 2, 3, 5), (24,)),
    ("both_broadcast", (3, 1, 5), (1, 4, 5)),
    ("both_broadcast_4d", (4, 1, 3, 5), (1, 2, 1, 5)),
    # A packed first operand against a one-channel second one: element by
    # element, one second value per row, one first element per row.
    ("packed_by_rows", (16, 3, 11), (1, 3, 11)),
    ("packed_by_row_value", (8, 2, 7), (1, 2, 1)),
    ("packed_single_by_rows", (16, 2, 1), (1, 2, 9)),
    ("packed4_single_by_rows", (4, 3, 1), (1, 3, 13)),
    ("second_larger", (1, 3, 11), (24, 3, 11)),
    # One element repeated along a row of the other at the same packing: the
    # first operand's (its base's log, its reciprocal as a divisor, once a
    # row) or the second's, 4 floats of it twice over in an 8-lane register.
    ("first_one_per_row", (16, 8, 1), (16, 1, 5)),
    ("first_one_per_row_c4", (4, 8, 1), (4, 1, 7)),
    ("second_one_per_row_c4", (4, 3, 7), (4, 3, 1)),
]


def rng(seed):
    return np.random.default_rng(seed)


def align(shape, other):
    """The runtime's rank alignment of `shape` against `other` (of higher
    rank), as a numpy shape for ordinary broadcasting."""
    r = len(other)
    if len(shape) >= r:
        return shape
    if len(shape) == 1:
        outer = other[0]  # h for rank 2, c for ranks 3 and 4
        if shape[0] == outer:
            return shape + (1,) * (r - 1)
        return (1,) * (r - 1) + shape
    return shape + (1,) * (r - len(shape))


def oracle(op, a, b):
    sa = align(a.shape, b.shape)
    sb = align(b.shape, a.shape)
    x = torch.from_numpy(a.astype(np.float64).reshape(sa))
    y = torch.from_numpy(b.astype(np.float64).reshape(sb))
    forms = {
        "add": lambda: x + y, "sub": lambda: x - y, "mul": lambda: x * y, "div": lambda: x / y,
        "max": lambda: torch.maximum(x, y), "min": lambda: torch.minimum(x, y),
        "pow": lambda: torch.pow(x, y), "rsub": lambda: y - x, "rdiv": lambda: y / x,
        "rpow": lambda: torch.pow(y, x), "atan2": lambda: torch.atan2(x, y),
        "ratan2": lambda: torch.atan2(y, x),
    }
    return forms[op]().numpy()


def clamped_oracle(op, a, b):
    """The operands read with clamped indexing: along every axis an operand
    of extent n is read at min(i, n - 1) for output index i (extent 1
    repeats its entry), then the operation in float64."""
    sa = align(a.shape, b.shape)
    sb = align(b.shape, a.shape)
    x, y = a.reshape(sa).astype(np.float64), b.reshape(sb).astype(np.float64)
    shape = tuple(max(p, q) for p, q in zip(sa, sb))

    def read(v):
        return v[np.ix_(*[np.minimum(np.arange(n), v.shape[k] - 1) for k, n in enumerate(shape)])]

    return oracle(op, read(x), read(y))


def operands(op, sa, sb, seed):
    r = rng(seed)
    a = r.standard_normal(sa) * 3
    b = r.standard_normal(sb) * 3
    if op == "pow":
        a = np.abs(a) + 0.05
        b = b / 2
    elif op == "rpow":
        b = np.abs(b) + 0.05
        a = a / 2
    return a.astype(F32), b.astype(F32)


# Tolerances (generic against the oracle, x86 against the generic class).
EXACT = (("ulp", 0), ("same",))
TOL = {
    "add": EXACT, "sub": EXACT, "mul": EXACT, "max": EXACT, "min": EXACT, "rsub": EXACT,
    "div": (("ulp", 0), ("rel", 3e-7, 0.0)), "rdiv": (("ulp", 0), ("rel", 3e-7, 0.0)),
    "pow": (("ulp", 2), ("rel", 1e-5, 1e-37)), "rpow": (("ulp", 2), ("rel", 1e-5, 1e-37)),
    "atan2": (("ulp", 2), ("rel", 2.4e-7, 3e-7)), "ratan2": (("ulp", 2), ("rel", 2.4e-7, 3e-7)),
}
SCALAR_TOL = dict(TOL, div=(("ulp", 1), ("rel", 3e-7, 0.0)), rdiv=(("ulp", 2), ("rel", 3e-7, 0.0)))


@fixture("binary_op")
def binary_op_cases():
    cases = []
    for op_type, op in enumerate(NAMES):
        check, x86 = TOL[op]
        for k, (name, sa, sb) in enumerate(PAIRS):
            a, b = operands(op, sa, sb, 4500 + 40 * op_type + k)
            cases.append(Case("%s_%s" % (op, name), "BinaryOp", [a, b], oracle(op, a, b),
                              params={0: op_type}, check=check, x86=x86))
        check, x86 = SCALAR_TOL[op]
        for k, shape in enumerate([(16, 3, 11), (29,), (3, 5, 23), (8, 2, 3, 7)]):
            s = F32(1.75) if op in ("pow", "rpow") else F32(-2.5)
            a, _ = operands(op, shape, (1,), 4990 + 10 * op_type + k)
            if op == "rpow":
                a = a / 2
            top = oracle(op, a, np.array([s], F32))
            cases.append(Case("%s_scalar_%d" % (op, k), "BinaryOp", [a], top,
                              params={0: op_type, 1: 1, 2: float(s)}, check=check, x86=x86))
    cases += special_cases()
    return cases


def special_cases():
    cases = []
    # POW with bases −2, 0 and 1.5 at every position of a 31-value run
    # (every vector width and the single values), integral exponents.
    bases = np.array([[[-2.0, 0.0, 1.5][(i + r) % 3] for i in range(31)] for r in range(3)], F32)
    exps = np.array([[float((i + 2 * r) % 4) for i in range(31)] for r in range(3)], F32)
    pow_tol = dict(check=("ulp", 2), x86=("rel", 1e-5, 1e-37))
    cases.append(Case("pow_nonpositive_bases", "BinaryOp", [bases, exps],
                      oracle("pow", bases, exps), params={0: 6}, **pow_tol))
    cases.append(Case("rpow_nonpositive_bases", "BinaryOp", [exps, bases],
                      oracle("rpow", exps, bases), params={0: 9}, **pow_tol))
    cases.append(Case("pow_scalar_negative_base", "BinaryOp", [exps],
                      np.power(-2.0, exps.astype(np.float64)), params={0: 9, 1: 1, 2: -2.0},
                      **pow_tol))
    # The reversed subtraction with a broadcast second operand.
    one_two = np.array([1, 2], F32)
    ten = np.array([10], F32)
    cases.append(Case("rsub_row", "BinaryOp", [one_two, ten], np.array([9, 8], F32),
                      params={0: 7}))
    cases.append(Case("sub_row", "BinaryOp", [one_two, ten], np.array([-9, -8], F32),
                      params={0: 1}))
    # MAX and MIN keep the first operand's value where either is NaN.
    x = np.array([np.nan, 1.0, 3.0, -1.0, np.nan, 2.0, 0.5], F32)
    y = np.array([1.0, np.nan, 2.0, 4.0, 5.0, np.nan, 0.5], F32)
    cases.append(Case("max_nan_keeps_first", "BinaryOp", [x, y],
                      np.where(np.isnan(x) | np.isnan(y), x, np.maximum(x, y)), params={0: 4}))
    cases.append(Case("min_nan_keeps_first", "BinaryOp", [x, y],
                      np.where(np.isnan(x) | np.isnan(y), x, np.minimum(x, y)), params={0: 5}))
    # Division by zero in scalar mode, over fewer floats than a vector
    # block: ±infinity, NaN for 0, in every class (the blocks' NaN is
    # checked per position in binary_op_layer_test.cc).
    z = np.array([[1.0, -2.0, 0.0]], F32)
    with np.errstate(divide="ignore", invalid="ignore"):
        cases.append(Case("div_scalar_zero", "BinaryOp", [z], z.astype(np.float64) / 0.0,
                          params={0: 3, 1: 1, 2: 0.0}))
    # Rows, depths and channels between 1 and the output's extent: read
    # clamped, the last one serving every later index; channel counts that
    # pack (12 against 8, 16 against 8, 8 against 5) as well, in every
    # class.
    for k, (name, op, sa, sb) in enumerate([
            ("rows", "add", (3, 4, 5), (3, 2, 5)),
            ("channels", "mul", (3, 4, 5), (2, 4, 5)),
            ("depths", "sub", (2, 4, 3, 5), (2, 2, 3, 5)),
            ("rows_2d", "max", (8, 5), (3, 5)),
            ("channels_12_by_8", "div", (12, 2, 7), (8, 2, 7)),
            ("channels_16_by_8", "sub", (16, 3, 5), (8, 3, 5)),
            ("channels_8_by_5", "min", (8, 2, 9), (5, 2, 1)),
            ("first_fewer_channels", "sub", (5, 2, 9), (16, 2, 9)),
    ]):
        a, b = operands(op, sa, sb, 4600 + k)
        cases.append(Case("%s_clamped_%s" % (op, name), "BinaryOp", [a, b],
                          clamped_oracle(op, a, b), params={0: NAMES.index(op)},
                          check=TOL[op][0], x86=TOL[op][1]))
    # Refused: an op_type outside 0..11, widths that do not broadcast, one
    # bottom in the two-operand form.
    p = rng(4999).standard_normal((3, 4, 5)).astype(F32)
    cases += [
        Case("op_type_12", "BinaryOp", [p, p], None, params={0: 12}, expect="load"),
        Case("op_type_negative", "BinaryOp", [p], None, params={0: -1, 1: 1}, expect="load"),
        Case("width_does_not_broadcast", "BinaryOp", [p, p[:, :, :3].copy()], None,
             params={0: 0}, expect="forward"),
        Case("one_bottom", "BinaryOp", [p], None, params={0: 0}, expect="forward"),
    ]
    return cases
