"""Case tables of Interp. Bilinear and bicubic resizes are PyTorch's
interpolate in float64 (its sample indices clamp into the row, which is what
the layer's border folding gives); nearest and the 1-D broadcast are numpy
with the layer's float step, so they are exact. The fused x86 classes may
differ from the generic one in the last bits; the others must not."""

import numpy as np
import torch
import torch.nn.functional as F

from vexa_export import Case, fixture

F32 = np.float32
MODES = {1: "nearest", 2: "bilinear", 3: "bicubic"}
EXTENTS = (1, 2, 3, 4, 7, 13)


def data(shape, seed):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, shape).astype(F32)


def nearest_index(n_in, n_out, step=None):
    step = F32(n_in) / F32(n_out) if step is None else F32(step)
    idx = (np.arange(n_out, dtype=F32) * step).astype(np.int64)
    return np.minimum(idx, n_in - 1)


def resize(x, outh, outw, mode, align, rows_only=False):
    """x: (c, h, w), or (h, w) resized along w only."""
    plane = x[None] if rows_only else x
    c, h, w = plane.shape
    if rows_only:
        outh = h
    if mode == 1:
        out = plane[:, nearest_index(h, outh)][:, :, nearest_index(w, outw)]
    else:
        t = torch.from_numpy(plane.astype(np.float64))[None]
        out = F.interpolate(t, size=(outh, outw), mode=MODES[mode],
                            align_corners=bool(align))[0].numpy()
    return out[0] if rows_only else out


def tolerances(mode):
    if mode == 1:
        return ("same",), ("same",)
    # The fused classes round the bicubic weights differently: a few 1e-7
    # per weight, summed over sixteen taps of values up to 1.
    if mode == 2:
        return ("rel", 0, 2e-6), ("rel", 1e-6, 1e-6)
    return ("rel", 0, 1e-5), ("rel", 1e-6, 4e-6)


def sized(name, x, outw, outh, mode, align=0, rows_only=False, large=False):
    check, x86 = tolerances(mode)
    return Case(name, "Interp", [x], resize(x, outh, outw, mode, align, rows_only),
                params={0: mode, 3: outh, 4: outw, 6: align}, check=check, x86=x86,
                large=large)


@fixture("interp")
def interp_cases():
    cases = []
    seed = 0
    # Extents in and out, up and down, on a plane each way, every mode and
    # both coordinate mappings; channels reach every packing and the odd ones.
    for mode in (1, 2, 3):
        for align in ((0,) if mode == 1 else (0, 1)):
            for n_in in EXTENTS:
                for n_out in EXTENTS:
                    if (n_in + n_out) % 3 and n_in not in (1, 4) and n_out not in (1, 13):
                        continue
                    seed += 1
                    c = (3, 4, 8, 16, 29)[seed % 5]
                    x = data((c, n_in, (n_in + 2) % 7 + 1), seed)
                    outw = (n_out * 2 + 1) % 13 + 1
                    cases.append(sized("m%d_a%d_h%d_to%d_c%d" % (mode, align, n_in, n_out, c),
                                       x, outw, n_out, mode, align))
            # 2-D blobs: rows kept, width resized; h reaches packings too.
            for rows, w, outw in ((8, 5, 11), (13, 7, 3), (16, 4, 9), (4, 1, 6), (32, 3, 2)):
                seed += 1
                cases.append(sized("m%d_a%d_2d%dx%d_to%d" % (mode, align, rows, w, outw),
                                   data((rows, w), seed), outw, 1, mode, align, rows_only=True))
    # One large resize per mode for the plain build (row cache, wide rows).
    for mode in (1, 2, 3):
        cases.append(sized("m%d_large_48x29x31_to_64x57" % mode, data((48, 29, 31), 90 + mode),
                           64, 57, mode, large=True))

    # Target from the scales: an explicit width without a height is ignored.
    x = data((8, 10, 10), 100)
    cases.append(Case("scale_ignores_lone_width", "Interp", [x], resize(x, 20, 20, 2, 0),
                      params={0: 2, 1: 2.0, 2: 2.0, 4: 64}, check=("rel", 0, 2e-6),
                      x86=("rel", 1e-6, 1e-6)))
    # Nearest with scales steps by 1 / scale, not by w / outw.
    x = data((4, 7, 6), 101)
    out = x[:, nearest_index(7, 10, 1 / F32(1.5))][:, :, nearest_index(6, 15, 1 / F32(2.5))]
    cases.append(Case("nearest_scale_step", "Interp", [x], out,
                      params={0: 1, 1: 1.5, 2: 2.5}, check=("same",)))

    # dynamic_target_size: the second bottom's w and h; nearest keeps step 1.
    x = data((16, 5, 6), 102)
    ref = np.zeros((1, 9, 11), F32)
    out = x[:, np.minimum(np.arange(9), 4)][:, :, np.minimum(np.arange(11), 5)]
    cases.append(Case("dynamic_nearest_step1", "Interp", [x, ref], out,
                      params={0: 1, 5: 1}, check=("same",)))
    cases.append(Case("dynamic_bilinear", "Interp", [x, ref], resize(x, 9, 11, 2, 0),
                      params={0: 2, 5: 1}, check=("rel", 0, 2e-6), x86=("rel", 1e-6, 1e-6)))
    cases.append(Case("dynamic_bicubic_align", "Interp", [x, ref], resize(x, 9, 11, 3, 1),
                      params={0: 3, 5: 1, 6: 1}, check=("rel", 0, 1e-5),
                      x86=("rel", 1e-6, 4e-6)))

    # 1-D blobs broadcast into channels, whatever the resize type.
    for n, mode in ((3, 3), (8, 0), (29, 1), (16, 2)):
        v = data((n,), 110 + n)
        out = np.broadcast_to(v[:, None, None], (n, 2, 4)).copy()
        cases.append(Case("broadcast_%d_type%d" % (n, mode), "Interp", [v], out,
                          params={0: mode, 1: 2.0, 2: 4.0}, check=("same",)))

    # Equal sizes share the bottom (2-D: whatever the height).
    x = data((13, 6, 5), 120)
    cases.append(Case("same_size_3d", "Interp", [x], x, params={0: 2, 3: 6, 4: 5},
                      check=("same",)))
    x = data((8, 5), 121)
    cases.append(Case("same_width_2d", "Interp", [x], x, params={0: 3, 3: 9, 4: 5},
                      check=("same",)))

    # Refused: parameters at load, inputs and scales at forward.
    x = data((4, 5, 5), 130)
    for name, params in (("type_5", {0: 5}), ("type_minus1", {0: -1}),
                         ("negative_width", {0: 2, 3: 4, 4: -3})):
        cases.append(Case("bad_" + name, "Interp", [x], None, params=params, expect="load"))
    for name, params, bottoms in (
            ("type0_3d", {0: 0, 3: 7, 4: 7}, [x]),
            ("type0_2d", {0: 0, 4: 7}, [data((8, 5), 131)]),
            ("negative_scale", {0: 1, 1: 2.0, 2: -2.0}, [x]),
            ("inf_scale", {0: 2, 1: float("inf"), 2: 2.0}, [x]),
            ("nan_scale", {0: 2, 1: 2.0, 2: float("nan")}, [x]),
            ("scale_beyond_int", {0: 1, 1: 1e9, 2: 1e9}, [x]),
            ("depth_4d", {0: 2, 3: 7, 4: 7}, [data((4, 2, 5, 5), 132)]),
            ("dynamic_one_bottom", {0: 2, 5: 1}, [x])):
        cases.append(Case("bad_" + name, "Interp", bottoms, None, params=params,
                          expect="forward"))
    # A scale of 0 gives a target extent of 0, for which no top is made.
    cases.append(Case("zero_scale", "Interp", [x], None, params={0: 2, 1: 0.0, 2: 2.0},
                      expect="empty"))
    # A 4-D blob of the target size is still shared.
    x4 = data((4, 2, 5, 5), 133)
    cases.append(Case("same_size_4d", "Interp", [x4], x4, params={0: 2, 3: 5, 4: 5},
                      check=("same",)))
    return cases
