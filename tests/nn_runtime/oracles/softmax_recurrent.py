"""Case tables of Softmax and TanH (and the recurrent layers). Oracles in
float64 PyTorch, rounded to float32 at the end."""

import numpy as np
import torch

from vexa_export import Case, fixture

F32 = np.float32


def rng(seed):
    return np.random.default_rng(seed)


# ---------------------------------------------------------------- Softmax

# Shapes in the runtime's axis order (outermost first). The outermost
# extents reach every packing (4, 8, 16 and none: 13, 29, 7); 7, 13 and 29
# along the others reach every vector width and its tail.
SOFTMAX_SHAPES = [("1d29", (29,)), ("1d7", (7,)), ("1d16", (16,)),
                  ("2d13x7", (13, 7)), ("2d16x29", (16, 29)), ("2d8x10", (8, 10)),
                  ("3d4x7x13", (4, 7, 13)), ("3d16x5x7", (16, 5, 7)), ("3d13x3x29", (13, 3, 29)),
                  ("3d8x13x7", (8, 13, 7)),
                  ("4d4x3x5x7", (4, 3, 5, 7)), ("4d16x2x3x13", (16, 2, 3, 13)),
                  ("4d7x3x4x5", (7, 3, 4, 5))]
# The benchmark shapes, for the plain build.
SOFTMAX_LARGE = [("3d64x56x56", (64, 56, 56), 0), ("2d8x1000", (8, 1000), 1)]

# Generic (expf, one division per line) against float64: a few ulps.
SOFTMAX_CHECK = ("rel", 2e-6, 1e-9)
# x86 against generic: the vector exponential and the summation order.
SOFTMAX_X86 = ("rel", 2e-6, 1e-9)


def torch_softmax(x, axis):
    return torch.softmax(torch.from_numpy(x.astype(np.float64)), dim=axis).numpy()


def softmax_case(name, x, axis, **kw):
    """The runtime normalises a 1-D blob whole; a negative axis counts from
    the last, once; any axis outside the blob's dimensions leaves it alone."""
    params = {0: axis, 1: 1}
    a = axis + x.ndim if axis < 0 else axis
    if x.ndim == 1:
        top = torch_softmax(x, 0)
    elif 0 <= a < x.ndim:
        top = torch_softmax(x, a)
    else:
        top = x
    return Case(name, "Softmax", [x], top, params=params, check=SOFTMAX_CHECK, x86=SOFTMAX_X86,
                **kw)


@fixture("softmax")
def softmax_cases():
    cases = []
    for i, (name, shape) in enumerate(SOFTMAX_SHAPES):
        x = (rng(10 + i).standard_normal(shape) * 4).astype(F32)
        for axis in range(-len(shape), len(shape)):
            cases.append(softmax_case("%s axis %d" % (name, axis), x, axis))
    for name, shape, axis in SOFTMAX_LARGE:
        x = (rng(3).standard_normal(shape) * 4).astype(F32)
        cases.append(softmax_case("%s axis %d" % (name, axis), x, axis, large=True))
    special = [
        # A line of one value becomes 1; n equal values 1/n each; 1000
        # beside 0 gives 1 and 0 (the maximum is subtracted first).
        ("one value per line", np.full((1, 7), -3.5, F32), 0),
        ("equal values", np.full((4, 13), 2.25, F32), 1),
        ("1000 against 0", np.array([[1000, 0, 0, 1000, 0]] * 4, F32).T.copy(), 0),
        ("1000 against 0 along w", np.array([1000, 0] * 9, F32).reshape(2, 9), 1),
        # An axis that names no dimension: unchanged.
        ("axis 2 on 2-D", np.arange(12, dtype=F32).reshape(3, 4), 2),
        ("axis 3 on 3-D", np.arange(24, dtype=F32).reshape(4, 2, 3), 3),
        ("axis -5 on 4-D", np.arange(48, dtype=F32).reshape(4, 2, 3, 2), -5),
        # A 1-D blob is one line whatever the axis.
        ("axis 5 on 1-D", np.linspace(-2, 3, 13).astype(F32), 5),
    ]
    for name, x, axis in special:
        cases.append(softmax_case(name, x, axis))
    # A nonzero axis from a model of the old numbering is refused.
    cases.append(Case("axis 1 without revision", "Softmax", [np.zeros((4, 3), F32)], None,
                      params={0: 1}, expect="load"))
    cases.append(Case("axis -1 without revision", "Softmax", [np.zeros((4, 3), F32)], None,
                      params={0: -1}, expect="load"))
    return cases


# ---------------------------------------------------------------- TanH

# Channel runs that reach every combination of vector widths and leftovers.
TANH_RUNS = (1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33)


@fixture("tanh")
def tanh_cases():
    cases = []
    for i, n in enumerate(TANH_RUNS):
        # Channel counts 4, 8, 16 pack; 3 does not. Zeros, large values.
        c = (3, 4, 8, 16)[i % 4]
        x = (rng(40 + i).standard_normal((c, 1, n)) * 2.5).astype(F32)
        flat = x.reshape(-1)
        for k, v in enumerate((0.0, 50.0, -50.0, 9.0, -0.0)):
            flat[(k * 11) % flat.size] = v
        for name, data in (("run %d 1-D" % n, flat[:n].copy()), ("run %d c%d" % (n, c), x)):
            top = torch.tanh(torch.from_numpy(data.astype(np.float64))).numpy()
            cases.append(Case(name, "TanH", [data], top, check=("ulp", 2),
                              x86=("rel", 0, 5e-7)))
    x = (rng(5).standard_normal((64, 56, 56)) * 2.5).astype(F32)
    cases.append(Case("3d64x56x56", "TanH", [x],
                      torch.tanh(torch.from_numpy(x.astype(np.float64))).numpy(),
                      check=("ulp", 2), x86=("rel", 0, 5e-7), large=True))
    return cases
