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


def crop_case(name, shape, params, window, seed, reference=None):
    x = numbered(shape, seed)
    bottoms = [x] if reference is None else [x, reference]
    return Case(name, "Crop", bottoms, x[window], params=params, check=("same",))


@fixture("crop")
def crop_cases():
    s = np.s_
    cases = [
        # Parameter mode: offsets, size caps and end trims.
        ("1d32_aligned", (32,), {0: 4, 3: 16}, s[4:20]),
        ("1d32_unaligned", (32,), {0: 3, 3: 16}, s[3:19]),
        ("1d32_trims", (32,), {0: 1, 6: 1, 3: AUTO}, s[1:31]),
        ("2d16x5_aligned_rows", (16, 5), {1: 4, 4: 8, 0: 1, 3: 3}, s[4:12, 1:4]),
        ("2d16x5_unaligned_rows", (16, 5), {1: 2, 4: 8, 3: AUTO}, s[2:10, :]),
        ("2d16x5_columns", (16, 5), {0: 1, 6: 1, 3: AUTO, 4: AUTO}, s[:, 1:4]),
        ("4d16x3x2x3_depth", (16, 3, 2, 3), {13: 1, 14: 1, 2: 4, 5: 8, 0: 0, 3: AUTO, 4: AUTO},
         s[4:12, 1:2]),
        ("4d48x3x2x3_channel_range", (48, 3, 2, 3),
         {2: 8, 5: 8, 3: AUTO, 4: AUTO, 14: AUTO}, s[8:16]),
        ("4d13x3x2x3_unaligned", (13, 3, 2, 3), {2: 2, 3: AUTO, 4: AUTO, 14: AUTO, 5: AUTO},
         s[2:]),
        # Channel cuts off every packing's grid, rows wide enough for the
        # four-lane transposes and their tails.
        ("3d48x2x7_unaligned_channels", (48, 2, 7), {2: 2, 5: 44, 3: AUTO, 4: AUTO}, s[2:46]),
        ("4d32x2x2x9_unaligned_channels", (32, 2, 2, 9),
         {2: 3, 5: 24, 3: AUTO, 4: AUTO, 14: AUTO}, s[3:27]),
        # List mode.
        ("list_3d16x3x4_axes", (16, 3, 4), {9: [4, 1], 10: [12, -1], 11: [0, -1]},
         s[4:12, :, 1:3]),
        ("list_1d32_tail", (32,), {9: [-8], 10: [0]}, s[24:32]),
        ("list_2d16x5_auto", (16, 5), {9: [AUTO, 1], 10: [8, AUTO]}, s[0:8, 1:5]),
        ("list_4d16x3x2x3_depth", (16, 3, 2, 3), {9: [1], 10: [3], 11: [1]}, s[:, 1:3]),
        ("list_3d16x3x4_skipped_axis", (16, 3, 4), {9: [1], 10: [2], 11: [7]}, s[:]),
    ]
    for c in CHANNELS:
        shape = (c, 3, 4)
        cases.append(("3d%dx3x4_window" % c, shape, {1: 1, 4: 2, 0: 1, 6: 1, 3: AUTO, 5: AUTO},
                      s[:, 1:3, 1:3]))
        if c >= 12:
            cases.append(("3d%dx3x4_channel_range" % c, shape,
                          {2: 4, 5: 8, 3: AUTO, 4: AUTO}, s[4:12]))
        if c >= 2:
            cases.append(("3d%dx3x4_from_channel_1" % c, shape,
                          {2: 1, 0: 1, 3: AUTO, 4: AUTO, 5: AUTO}, s[1:, :, 1:]))
    out = [crop_case(name, shape, params, window, i)
           for i, (name, shape, params, window) in enumerate(cases)]
    # Reference-shape mode: sizes from the second bottom's shape.
    out += [
        crop_case("ref_3d16x8x8_by_2-D", (16, 8, 8), {0: 2, 1: 2}, s[:, 2:6, 2:6], 40,
                  reference=numbered((4, 4), 41)),
        crop_case("ref_3d16x8x8_by_3-D", (16, 8, 8), {0: 2, 1: 2, 2: 4}, s[4:12, 2:6, 2:6], 42,
                  reference=numbered((8, 4, 4), 43)),
        crop_case("ref_4d16x3x4x4_unaligned", (16, 3, 4, 4), {0: 1, 1: 1, 13: 1, 2: 2},
                  s[2:6, 1:3, 1:3, 1:3], 44, reference=numbered((4, 2, 2, 2), 45)),
        crop_case("ref_1d32", (32,), {0: 8}, s[8:16], 46, reference=numbered((8,), 47)),
        crop_case("ref_same_shape", (16, 3, 4), {}, s[:], 48,
                  reference=numbered((16, 3, 4), 49)),
    ]
    # Reference-data mode: offsets and sizes read from the second bottom.
    out += [
        crop_case("data_4d16x3x4x4", (16, 3, 4, 4), {0: AUTO}, s[4:12, 1:3, 1:3, 1:3], 50,
                  reference=ints([1, 1, 1, 4, 2, 2, 2, 8])),
        crop_case("data_3d13x4x5", (13, 4, 5), {0: AUTO}, s[3:11, 0:4, 1:4], 51,
                  reference=ints([1, 0, 3, 3, 4, 8])),
        crop_case("data_2d16x5", (16, 5), {0: AUTO}, s[4:12, 1:4], 52,
                  reference=ints([1, 4, 0, 3, 8, 0])),
    ]
    # Windows that leave the bottom are refused (-1), also a window of the
    # bottom's size at an offset; a window that keeps nothing along an axis
    # has no top (-100), the packed axis kept whole or cut on its packing.
    for name, shape, params, reference, expect in (
            ("outside_1d32", (32,), {0: -4, 3: 8}, None, "refused"),
            ("outside_3d16x3x4", (16, 3, 4), {2: -4, 5: 8, 3: AUTO, 4: AUTO}, None, "refused"),
            ("data_outside_1d32", (32,), {0: AUTO}, ints([28, 0, 0, 8, 0, 0]), "refused"),
            ("whole_size_at_offset_1d32", (32,), {0: 2, 6: -2, 3: AUTO}, None, "refused"),
            ("ref_same_shape_at_offset", (16, 3, 4), {0: 2}, numbered((16, 3, 4), 61),
             "refused"),
            ("empty_1d32", (32,), {6: 1}, None, "empty"),
            ("empty_3d16x3x4_no_columns", (16, 3, 4), {0: 4, 3: AUTO, 4: AUTO, 5: AUTO}, None,
             "empty"),
            ("empty_3d16x3x4_no_channels", (16, 3, 4), {2: 8, 5: 0, 3: AUTO, 4: AUTO}, None,
             "empty"),
            ("data_empty_4d16x3x4x4", (16, 3, 4, 4), {0: AUTO}, ints([1, 1, 1, 4, 0, 2, 2, 8]),
             "empty")):
        bottoms = [numbered(shape, 60)] + ([] if reference is None else [reference])
        out.append(Case(name, "Crop", bottoms, None, params=params, expect=expect))
    return out
