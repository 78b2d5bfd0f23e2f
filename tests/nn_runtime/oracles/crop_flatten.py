"""Case tables of Crop and Flatten. Both only move scalars, so the oracle is
numpy slicing and reshaping of the unpacked blob, and every class must give
the same bits."""

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32
AUTO = -233


def numbered(shape, seed):
    """Distinct values, so a scalar moved to the wrong place shows."""
    n = int(np.prod(shape))
    return (np.arange(n, dtype=np.float64) + seed * 1000 + 0.5).reshape(shape).astype(F32)


def ints(values):
    """A reference blob whose data holds the given 32-bit integers."""
    return np.asarray(values, dtype=np.int32).view(F32)


# The channel counts reach every packing (1, 4, 8, 16) and the ones that
# cannot be packed; the plane sizes reach the transposes' tails.
CHANNELS = (1, 3, 7, 13, 16, 29, 48)


@fixture("flatten")
def flatten_cases():
    shapes = [("1d29", (29,)), ("1d48", (48,)), ("2d3x4", (4, 3)), ("2d5x16", (16, 5)),
              ("2d3x13", (13, 3)), ("2d1x48", (48, 1))]
    shapes += [("3d%dx3x3" % c, (c, 3, 3)) for c in CHANNELS]
    shapes += [("3d%dx1x2" % c, (c, 1, 2)) for c in CHANNELS]
    shapes += [("4d%dx2x3x1" % c, (c, 2, 3, 1)) for c in CHANNELS]
    shapes += [("4d%dx3x1x5" % c, (c, 3, 1, 5)) for c in (7, 16, 48)]
    return [Case(name, "Flatten", [numbered(shape, i)], numbered(shape, i).reshape(-1),
                 check=("same",))
            for i, (name, shape) in enumerate(shapes)]
