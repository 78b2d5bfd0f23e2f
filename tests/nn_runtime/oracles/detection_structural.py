"""Case tables of the structural layers (Noop, DeepCopy, PixelShuffle,
StatisticsPooling), the region pooling layers (ROIAlign, PSROIPooling) and
the detection heads (PriorBox, DetectionOutput, YoloDetectionOutput,
Yolov3DetectionOutput). Oracles: PyTorch and torchvision where they compute
the same thing (pixel_shuffle, roi_align, nms), numpy renderings of the
layers' own rules elsewhere (float32 where the layer's rounding decides a
result, float64 otherwise)."""

import numpy as np
import torch
import torch.nn.functional as F

from vexa_export import Case, fixture

F32 = np.float32
KEEP = -233


def values(shape, seed, scale=3.0):
    return (np.random.default_rng(seed).standard_normal(shape) * scale).astype(F32)


# ---------------------------------------------------------------- Noop, DeepCopy

@fixture("noop")
def noop_cases():
    return [Case("three_dims", "Noop", [values((5, 3, 7), 1)], values((5, 3, 7), 1),
                 check=("same",)),
            Case("packed_channels_16", "Noop", [values((16, 2, 3), 2)], values((16, 2, 3), 2),
                 check=("same",)),
            Case("one_dim", "Noop", [values((13,), 3)], values((13,), 3), check=("same",))]


@fixture("deep_copy")
def deep_copy_cases():
    cases = []
    for name, shape in (("vector_29", (29,)), ("rows_13x7", (13, 7)),
                        ("channels_8", (8, 3, 5)), ("channels_7", (7, 4, 3)),
                        ("four_dims", (4, 2, 3, 5))):
        x = values(shape, 10 + len(cases))
        cases.append(Case(name, "DeepCopy", [x], x, check=("same",)))
    cases.append(Case("refused_empty", "DeepCopy", [np.zeros((0,), F32)], None,
                      expect="forward"))
    return cases


# ---------------------------------------------------------------- PixelShuffle

def pixel_shuffle_dcr(x, r):
    """numpy DepthToSpace in DCR order; channels past outc·r² dropped."""
    c, h, w = x.shape
    outc = c // (r * r)
    x = x[:outc * r * r].reshape(r, r, outc, h, w)
    return x.transpose(2, 3, 0, 4, 1).reshape(outc, h * r, w * r)


@fixture("pixel_shuffle")
def pixel_shuffle_cases():
    cases = []
    rows = [("r1_copy", (3, 5, 7), 1), ("r2_c8", (8, 7, 13), 2), ("r2_c10_tail", (10, 4, 5), 2),
            ("r3_c18", (18, 3, 29), 3), ("r2_c4_one_group", (4, 6, 6), 2)]
    for i, (name, shape, r) in enumerate(rows):
        x = values(shape, 20 + i)
        outc = shape[0] // (r * r)
        crd = F.pixel_shuffle(torch.from_numpy(x[:outc * r * r]), r).numpy()
        cases.append(Case(name + "_crd", "PixelShuffle", [x], crd, params={0: r},
                          check=("same",)))
        for mode in (1, 5):
            cases.append(Case("%s_dcr_mode%d" % (name, mode), "PixelShuffle", [x],
                              pixel_shuffle_dcr(x, r), params={0: r, 1: mode}, check=("same",)))
    # Signed zeros and NaN payloads move bit for bit.
    special = np.array([0.0, -0.0, np.nan, -np.inf] * 4, F32).reshape(4, 2, 2)
    cases.append(Case("bits_kept", "PixelShuffle", [special],
                      F.pixel_shuffle(torch.from_numpy(special), 2).numpy(), params={0: 2},
                      check=("same",)))
    cases.append(Case("one_dim_r1", "PixelShuffle", [values((7,), 30)],
                      values((7,), 30).reshape(1, 1, 7), check=("same",)))
    cases.append(Case("refused_too_few_channels", "PixelShuffle", [values((3, 2, 2), 31)], None,
                      params={0: 2}, expect="forward"))
    cases.append(Case("refused_empty_rows", "PixelShuffle", [np.zeros((4, 0, 3), F32)], None,
                      params={0: 2}, expect="forward"))
    cases.append(Case("refused_factor_squared_overflows", "PixelShuffle", [values((4, 2, 2), 33)],
                      None, params={0: 70000}, expect="forward"))
    for r in (0, -2):
        cases.append(Case("refused_factor_%d" % r, "PixelShuffle", [values((4, 2, 2), 32)],
                          None, params={0: r}, expect="load"))
    return cases


# ---------------------------------------------------------------- StatisticsPooling

@fixture("statistics_pooling")
def statistics_pooling_cases():
    cases = []
    rows = [("worked_1234", np.array([[[1, 2, 3, 4]]], F32)),
            ("constant_2", np.full((1, 2, 2), 2.0, F32)),
            ("map_5x7x13", values((5, 7, 13), 40)),
            ("map_29x3x1", values((29, 3, 1), 41)),
            ("rows_13x7", values((13, 7), 42)),
            ("vector_29", values((29,), 43)),
            ("four_dims", values((3, 4, 2, 5), 44) + 10)]
    for name, x in rows:
        # Channels are the outer axis; a 1-D or 2-D blob is one channel.
        t = torch.from_numpy(x.reshape(x.shape[0] if x.ndim >= 3 else 1, -1)).double()
        mean = t.mean(dim=1).numpy()
        std = t.std(dim=1, unbiased=False).numpy()
        cases.append(Case(name + "_mean", "StatisticsPooling", [x], mean, check=("rel", 1e-5, 1e-6)))
        cases.append(Case(name + "_std", "StatisticsPooling", [x], np.concatenate([mean, std]),
                          params={0: 1}, check=("rel", 1e-5, 1e-6)))
    cases.append(Case("empty_channels_zero", "StatisticsPooling", [np.zeros((3, 0, 4), F32)],
                      np.zeros(6, F32), params={0: 1}, check=("same",)))
    cases.append(Case("no_channels", "StatisticsPooling", [np.zeros((0, 2, 2), F32)],
                      np.zeros((0,), F32), params={0: 1}, check=("same",)))
    return cases


# ---------------------------------------------------------------- ROIAlign

def roi_align_neighbours(h, w, x, y):
    """The bilinear rule's four element indexes and hy, hx, ly, lx (on or
    past the last column or row: that column or row)."""
    x, y = min(x, F32(w)), min(y, F32(h))
    x0, y0 = int(x), int(y)
    x1, y1 = x0 + 1, y0 + 1
    lx, hx = F32(x - F32(x0)), F32(F32(x1) - x)
    ly, hy = F32(y - F32(y0)), F32(F32(y1) - y)
    if x1 >= w:
        x1, hx, lx = w - 1, F32(1), F32(0)
    if y1 >= h:
        y1, hy, ly = h - 1, F32(1), F32(0)
    if x0 >= w - 1:
        x0 = x1 = w - 1
        hx, lx = F32(1), F32(0)
    if y0 >= h - 1:
        y0 = y1 = h - 1
        hy, ly = F32(1), F32(0)
    return (y0 * w + x0, y0 * w + x1, y1 * w + x0, y1 * w + x1), (hy, hx, ly, lx)


def roi_align_bilinear(planes, x, y):
    """float32 bilinear sample of every channel at x, y ≥ 0; on or past the
    last column or row that column or row (the whole-bin rule, which the
    clipped-bin mode shares for samples past the map's edge). The weights
    as roi_align_neighbours gives them, the sums in float64."""
    h, w = planes.shape[1:]
    (a, b, c, d), (hy, hx, ly, lx) = roi_align_neighbours(h, w, F32(x), F32(y))
    planes = planes.reshape(planes.shape[0], h * w)
    return float(hy) * (float(hx) * planes[:, a] + float(lx) * planes[:, b]) + \
        float(ly) * (float(hx) * planes[:, c] + float(lx) * planes[:, d])


def roi_align_region(region, ow, oh, scale, half_pixel):
    """float32 start_x, start_y, bin_w and bin_h of a region."""
    x1, y1, x2, y2 = (F32(F32(v) * F32(scale)) for v in region[:4])
    sx, sy = x1, y1
    ex, ey = F32(x2 - sx), F32(y2 - sy)
    if half_pixel:
        sx, sy = F32(sx - F32(0.5)), F32(sy - F32(0.5))
    else:
        ex, ey = max(ex, F32(1)), max(ey, F32(1))
    return sx, sy, F32(ex / F32(ow)), F32(ey / F32(oh))


def roi_align_clipped(x, region, ow, oh, scale, samples, half_pixel):
    """numpy rendering of the clipped-bin mode: float32 geometry, float64
    sums."""
    c, h, w = x.shape
    sx, sy, bw, bh = roi_align_region(region, ow, oh, scale, half_pixel)
    top = np.zeros((c, oh, ow))
    planes = x.astype(np.float64)
    clamp = lambda v, hi: min(max(F32(v), F32(0)), F32(hi))  # noqa: E731
    for ph in range(oh):
        hs, he = clamp(sy + F32(ph) * bh, h), clamp(sy + F32(ph + 1) * bh, h)
        for pw in range(ow):
            ws, we = clamp(sx + F32(pw) * bw, w), clamp(sx + F32(pw + 1) * bw, w)
            if he <= hs or we <= ws:
                continue
            gh = samples if samples > 0 else int(np.ceil(F32(he - hs)))
            gw = samples if samples > 0 else int(np.ceil(F32(we - ws)))
            total = np.zeros(c)
            for iy in range(gh):
                y = F32(hs + F32(F32(iy + 0.5) * bh) / F32(gh))
                for ix in range(gw):
                    xx = F32(ws + F32(F32(ix + 0.5) * bw) / F32(gw))
                    total += roi_align_bilinear(planes, xx, y)
            top[:, ph, pw] = total / (gh * gw)
    return top


def roi_align_whole(x, region, ow, oh, scale, samples, half_pixel):
    """torchvision's roi_align, which samples whole bins."""
    import torchvision
    boxes = torch.tensor([[0.0] + [float(v) for v in region[:4]]], dtype=torch.float32)
    return torchvision.ops.roi_align(torch.from_numpy(x)[None], boxes, (oh, ow),
                                     spatial_scale=float(scale), sampling_ratio=samples,
                                     aligned=bool(half_pixel))[0].numpy()


@fixture("roi_align")
def roi_align_cases():
    cases = []
    # name, map (c, h, w), region, output (w, h), coord_scale, bin_samples, half_pixel
    rows = [("inside_adaptive", (3, 13, 29), (2.0, 1.0, 16.0, 11.0), 7, 5, 1.0, 0, 0),
            ("inside_two_samples", (7, 13, 29), (2.5, 1.5, 20.5, 9.0), 3, 4, 1.0, 2, 0),
            ("scaled_half_pixel", (13, 7, 13), (4.0, 2.0, 40.0, 22.0), 5, 3, 0.25, 0, 1),
            ("partly_outside", (4, 9, 11), (-3.0, 5.0, 14.5, 12.0), 4, 3, 1.0, 0, 0),
            ("partly_outside_samples", (4, 9, 11), (-3.0, 5.0, 14.5, 12.0), 4, 3, 1.0, 3, 1),
            ("wholly_right", (2, 6, 6), (8.0, 8.0, 12.0, 11.0), 2, 2, 1.0, 2, 0),
            ("just_left_above", (2, 6, 7), (-1.8, -1.9, -0.4, -0.2), 2, 2, 1.0, 2, 1),
            ("narrow_region", (2, 6, 7), (2.2, 3.1, 2.4, 3.3), 2, 2, 1.0, 0, 0),
            ("flat_half_pixel", (2, 6, 7), (3.0, 1.0, 3.0, 5.0), 3, 2, 1.0, 0, 1),
            ("flat_half_pixel_samples", (2, 6, 7), (3.0, 1.0, 3.0, 5.0), 3, 2, 1.0, 2, 1),
            ("reversed_half_pixel", (2, 6, 7), (5.0, 4.0, 1.0, 1.0), 2, 2, 1.0, 0, 1),
            ("edge_at_w", (3, 5, 8), (7.0, 1.0, 9.0, 5.0), 1, 2, 1.0, 1, 0),
            ("extra_regions_ignored", (3, 5, 8), (0.0, 0.0, 7.0, 4.0, 1.0, 1.0, 2.0, 2.0), 3, 2,
             1.0, 0, 0),
            ("large_pool", (256, 28, 28), (3.0, 5.0, 25.0, 27.0), 7, 7, 1.0, 0, 1)]
    for i, (name, shape, region, ow, oh, scale, samples, half) in enumerate(rows):
        x = values(shape, 100 + i)
        r = np.asarray(region, F32)
        params = {0: ow, 1: oh, 2: float(scale), 3: samples, 4: half}
        large = name.startswith("large")
        for mode in (0, 1):
            want = roi_align_clipped(x, r, ow, oh, scale, samples, half) if mode == 0 else \
                roi_align_whole(x, r, ow, oh, scale, samples, half)
            cases.append(Case("%s_mode%d" % (name, mode), "ROIAlign", [x, r], want,
                              params={**params, 5: mode}, check=("rel", 1e-5, 1e-5),
                              x86=("rel", 1e-5, 1e-5), large=large))
    x = values((2, 4, 5), 150)
    for name, bottoms, params, expect in (
            ("refused_short_region", [x, np.zeros(3, F32)], {0: 2, 1: 2}, "forward"),
            ("refused_no_region", [x], {0: 2, 1: 2}, "forward"),
            ("refused_nan_region", [x, np.array([0, np.nan, 2, 2], F32)], {0: 2, 1: 2}, "forward"),
            ("refused_inf_region", [x, np.array([0, 0, np.inf, 2], F32)], {0: 2, 1: 2}, "forward"),
            ("refused_huge_grid", [x, np.array([0, 0, 3e38, 2], F32)], {0: 2, 1: 2, 5: 1},
             "forward"),
            ("refused_empty_output", [x, np.zeros(4, F32)], {0: 0, 1: 2}, "forward"),
            ("refused_negative_size", [x, np.zeros(4, F32)], {0: -2, 1: 2}, "load"),
            ("refused_sampling_mode_2", [x, np.zeros(4, F32)], {0: 2, 1: 2, 5: 2}, "load")):
        cases.append(Case(name, "ROIAlign", bottoms, None, params=params, expect=expect))
    return cases


# ------------------------------------------- ROIAlign sums, bit for bit

def roi_align_geometry(h, w, region, ow, oh, scale, samples, half_pixel, mode):
    """The bins of the region in row-major order, each (divisor, scale,
    sample rows): a row is a list of samples, a sample (x, y) to take or
    None for one the whole-bin mode skips. divisor (clipped-bin mode,
    grid_h · grid_w) or scale (whole-bin mode, 1 / (grid_w · grid_h)) is
    None for the other; a bin with neither (an empty clipped bin) is 0. All
    in float32, in the layer's order of operations."""
    sx, sy, bw, bh = roi_align_region(region, ow, oh, scale, half_pixel)
    clamp = lambda v, hi: min(max(F32(v), F32(0)), F32(hi))  # noqa: E731
    pos = lambda start, i, b, g: F32(start + F32(F32(F32(i) + F32(0.5)) * b) / F32(g))  # noqa
    bins = []
    if mode == 1:
        gw = samples if samples > 0 else int(np.ceil(bw))
        gh = samples if samples > 0 else int(np.ceil(bh))
        r = F32(F32(1) / F32(F32(gw) * F32(gh)))
    for ph in range(oh):
        for pw in range(ow):
            rows = []
            if mode == 0:
                hs, he = clamp(sy + F32(ph) * bh, h), clamp(sy + F32(ph + 1) * bh, h)
                ws, we = clamp(sx + F32(pw) * bw, w), clamp(sx + F32(pw + 1) * bw, w)
                if he <= hs or we <= ws:
                    bins.append((None, None, []))
                    continue
                gh = samples if samples > 0 else int(np.ceil(F32(he - hs)))
                gw = samples if samples > 0 else int(np.ceil(F32(we - ws)))
                for iy in range(gh):
                    y = pos(hs, iy, bh, gh)
                    rows.append([(pos(ws, ix, bw, gw), y) for ix in range(gw)])
                bins.append((F32(F32(gh) * F32(gw)), None, rows))
                continue
            ys, xs = F32(sy + F32(ph) * bh), F32(sx + F32(pw) * bw)
            for iy in range(gh):
                y = pos(ys, iy, bh, gh)
                row = []
                for ix in range(gw):
                    x = pos(xs, ix, bw, gw)
                    skip = y < -1 or y > h or x < -1 or x > w
                    row.append(None if skip else (max(x, F32(0)), max(y, F32(0))))
                rows.append(row)
            bins.append((None, r, rows))
    return bins


def fma32(a, b, c):
    """float32 a · b + c rounded once, elementwise: the product is exact in
    float64 and TwoSum keeps the sum's error, which settles a float64 sum
    that lands on a float32 midpoint."""
    a, b, c = (np.asarray(v, F32).astype(np.float64) for v in (a, b, c))
    p = a * b
    s = p + c
    bv = s - p
    e = (p - (s - bv)) + (c - bv)
    r = s.astype(F32)
    rd = r.astype(np.float64)
    other = np.nextafter(r, np.where(s > rd, F32(np.inf), F32(-np.inf)).astype(F32))
    tie = (rd != s) & ((rd + other.astype(np.float64)) / 2 == s) & (e != 0)
    toward_other = (e > 0) == (other.astype(np.float64) > rd)
    return np.where(tie & toward_other, other, r).astype(F32)


def roi_align_sums(x, bins, version):
    """Every bin of every channel as the given version sums it:
    "generic"  each sample's bilinear value hy·(hx·a + lx·b) + ly·(hx·c +
               lx·d) added in sample order, skipped samples left out;
    "lanes4"   per table entry the four products weight·value, added across
               as (p0 + p2) + (p1 + p3), then into the bin sum in entry order;
    "avx512"   per sample row: 32-entry blocks as two halves of 16 lanes,
               neighbour 0 to 3 each fused into one 16-lane sum, reduced
               into the bin sum after the last block (lane i + i + 8, then
               + 4, + 2, + 1); then 8-entry blocks alike in 8 lanes; then
               single entries as in lanes4.
    Table entries carry weights hy·hx, hy·lx, ly·hx, ly·lx; a skipped sample
    is an entry of zeros."""
    c, h, w = x.shape
    planes = x.reshape(c, h * w)
    out = np.zeros((c, len(bins)), F32)

    def entry(sample):
        if sample is None:
            return (0, 0, 0, 0), (F32(0),) * 4
        offs, (hy, hx, ly, lx) = roi_align_neighbours(h, w, *sample)
        return offs, (F32(hy * hx), F32(hy * lx), F32(ly * hx), F32(ly * lx))

    def across(p):
        return ((p[0] + p[2]) + (p[1] + p[3])).astype(F32)

    def single(total, e):
        offs, ws = e
        p = [(planes[:, offs[k]] * ws[k]).astype(F32) for k in range(4)]
        return (total + across(p)).astype(F32)

    def reduce(acc):
        while acc.shape[1] > 1:
            half = acc.shape[1] // 2
            acc = (acc[:, :half] + acc[:, half:]).astype(F32)
        return acc[:, 0]

    for b, (divisor, scale, rows) in enumerate(bins):
        if divisor is None and scale is None:
            continue
        total = np.zeros(c, F32)
        for row in rows:
            if version == "generic":
                for sample in row:
                    if sample is None:
                        continue
                    offs, (hy, hx, ly, lx) = roi_align_neighbours(h, w, *sample)
                    v = [planes[:, o] for o in offs]
                    top = ((hx * v[0]).astype(F32) + (lx * v[1]).astype(F32)).astype(F32)
                    bottom = ((hx * v[2]).astype(F32) + (lx * v[3]).astype(F32)).astype(F32)
                    value = ((hy * top).astype(F32) + (ly * bottom).astype(F32)).astype(F32)
                    total = (total + value).astype(F32)
                continue
            entries = [entry(sample) for sample in row]
            i = 0
            if version == "avx512":
                for width, lanes in ((32, 16), (8, 8)):
                    if len(entries) - i < width:
                        continue
                    acc = np.zeros((c, lanes), F32)
                    while len(entries) - i >= width:
                        for start in range(i, i + width, lanes):
                            block = entries[start:start + lanes]
                            for k in range(4):
                                v = np.stack([planes[:, e[0][k]] for e in block], axis=1)
                                wk = np.array([e[1][k] for e in block], F32)
                                acc = fma32(v, np.broadcast_to(wk, v.shape), acc)
                        i += width
                    total = (total + reduce(acc)).astype(F32)
            for e in entries[i:]:
                total = single(total, e)
        out[:, b] = (total / divisor).astype(F32) if scale is None else (total * scale).astype(F32)
    return out


@fixture("roi_align_sums")
def roi_align_sum_cases():
    """Each row three times, "<name>_<version>", the top summed as that
    version sums (roi_align_sums), to be met bit for bit by the generic
    class, the SSE2, AVX and FMA classes (lanes4) and the AVX-512 class. The
    sample rows reach 32-entry blocks, 8-entry blocks and single entries."""
    cases = []
    # name, map (c, h, w), region, output (w, h), coord_scale, bin_samples, half_pixel, mode
    rows = [("wide_adaptive", (3, 9, 96), (0.5, 0.5, 91.5, 8.0), 2, 2, 1.0, 0, 0, 0),
            ("wide_whole", (3, 9, 96), (0.5, 0.5, 91.5, 8.0), 2, 2, 1.0, 0, 0, 1),
            ("eleven_samples", (4, 13, 29), (2.0, 1.0, 16.0, 11.0), 3, 2, 1.0, 11, 0, 0),
            ("forty_samples_whole", (2, 7, 20), (-2.0, -1.5, 22.0, 8.5), 2, 1, 1.0, 40, 1, 1),
            ("partly_outside_whole", (4, 9, 11), (-3.0, 5.0, 14.5, 12.0), 4, 3, 1.0, 3, 1, 1),
            ("inside_adaptive", (3, 13, 29), (2.0, 1.0, 16.0, 11.0), 7, 5, 1.0, 0, 0, 0)]
    for i, (name, shape, region, ow, oh, scale, samples, half, mode) in enumerate(rows):
        x = values(shape, 300 + i)
        r = np.asarray(region, F32)
        bins = roi_align_geometry(shape[1], shape[2], r, ow, oh, scale, samples, half, mode)
        params = {0: ow, 1: oh, 2: float(scale), 3: samples, 4: half, 5: mode}
        for version in ("generic", "lanes4", "avx512"):
            want = roi_align_sums(x, bins, version).reshape(shape[0], oh, ow)
            cases.append(Case("%s_%s" % (name, version), "ROIAlign", [x, r], want, params=params,
                              check=("same",), x86=("rel", 1e-5, 1e-5)))
    return cases


# ---------------------------------------------------------------- PSROIPooling

def psroi_oracle(x, region, ow, oh, scale, oc):
    """numpy: corners rounded half away from zero (x2 and y2 after adding
    1) and scaled in float32, extents at least 0.1, bin edges floored and
    ceiled in float32 and clamped into the map; averages in float64."""
    c, h, w = x.shape
    nearest = lambda v: F32(np.sign(v) * np.floor(abs(v) + 0.5))  # noqa: E731
    sx, sy = F32(nearest(F32(region[0])) * F32(scale)), F32(nearest(F32(region[1])) * F32(scale))
    ex = F32(nearest(F32(F32(region[2]) + F32(1))) * F32(scale))
    ey = F32(nearest(F32(F32(region[3]) + F32(1))) * F32(scale))
    bw = F32(max(F32(ex - sx), F32(0.1)) / F32(ow))
    bh = F32(max(F32(ey - sy), F32(0.1)) / F32(oh))
    top = np.zeros((oc, oh, ow))
    for q in range(oc):
        for ph in range(oh):
            hs = min(max(int(np.floor(F32(F32(ph) * bh + sy))), 0), h)
            he = min(max(int(np.ceil(F32(F32(ph + 1) * bh + sy))), 0), h)
            for pw in range(ow):
                ws = min(max(int(np.floor(F32(F32(pw) * bw + sx))), 0), w)
                we = min(max(int(np.ceil(F32(F32(pw + 1) * bw + sx))), 0), w)
                if he > hs and we > ws:
                    k = (q * oh + ph) * ow + pw
                    top[q, ph, pw] = x[k, hs:he, ws:we].astype(np.float64).mean()
    return top


@fixture("psroi_pooling")
def psroi_pooling_cases():
    cases = []
    # name, (h, w), region, output (w, h, channels), coord_scale
    rows = [("defaults_21", (13, 29), (16.0, 40.0, 300.0, 180.0), 7, 7, 21, 0.0625),
            ("half_rounds_away", (7, 13), (2.5, -2.5, 9.5, 5.5), 3, 2, 2, 1.0),
            ("point_region", (5, 6), (10.0, 10.0, 10.0, 10.0), 2, 2, 3, 0.0625),
            ("partly_outside", (6, 7), (-4.0, 3.0, 12.0, 9.0), 3, 3, 2, 1.0),
            ("wholly_outside", (4, 4), (40.0, 40.0, 60.0, 50.0), 2, 2, 1, 1.0),
            ("shared_rows", (9, 9), (1.0, 1.0, 5.0, 3.0), 3, 3, 1, 1.0),
            ("extra_regions_ignored", (6, 7), (0.0, 0.0, 5.0, 4.0, 9.0, 9.0, 1.0, 1.0), 2, 3, 2,
             1.0)]
    for i, (name, (h, w), region, ow, oh, oc, scale) in enumerate(rows):
        x = values((ow * oh * oc, h, w), 200 + i)
        r = np.asarray(region, F32)
        cases.append(Case(name, "PSROIPooling", [x, r], psroi_oracle(x, r, ow, oh, scale, oc),
                          params={0: ow, 1: oh, 2: float(scale), 3: oc},
                          check=("rel", 1e-5, 1e-5)))
    for name, channels, bottoms_of, params, expect in (
            ("refused_1028_channels", 1028, None, {3: 21}, "forward"),
            ("refused_1030_channels", 1030, None, {3: 21}, "forward"),
            ("refused_short_region", 8, np.zeros(3, F32), {0: 2, 1: 2, 3: 2}, "forward"),
            ("refused_no_region", 8, (), {0: 2, 1: 2, 3: 2}, "forward"),
            ("refused_nan_region", 8, np.array([0, 0, np.nan, 1], F32), {0: 2, 1: 2, 3: 2},
             "forward"),
            ("refused_no_channels", 0, None, {0: 2, 1: 2, 3: 0}, "forward"),
            # Scaled corners or extents past the float range: NaN bin edges.
            ("refused_infinite_scale", 8, None, {0: 2, 1: 2, 2: float("inf"), 3: 2}, "refused"),
            ("refused_end_overflows", 8, np.array([0, 0, 3e38, 1], F32),
             {0: 2, 1: 2, 2: 10.0, 3: 2}, "refused"),
            ("refused_extent_overflows", 8, np.array([-3e38, 0, 3e38, 1], F32),
             {0: 2, 1: 2, 2: 1.0, 3: 2}, "refused"),
            # Negative sizes whose product is the channel count: no top can
            # be made (-100).
            ("negative_size_no_top", 8, None, {0: -2, 1: -2, 3: 2}, "empty")):
        x = values((channels, 2, 3), 260)
        if bottoms_of is None:
            bottoms = [x, np.array([0, 0, 16, 16], F32)]
        elif isinstance(bottoms_of, tuple):
            bottoms = [x]
        else:
            bottoms = [x, bottoms_of]
        cases.append(Case(name, "PSROIPooling", bottoms, None, params=params, expect=expect))
    return cases


# ---------------------------------------------------------------- PriorBox

def prior_box_image_relative(W, H, IW, IH, sizes, uppers, ratios, variances, flip, clip,
                             step_w, step_h, offset, round_up, shift):
    """numpy float32 rendering of the image-relative mode: (2, n) boxes and
    variances."""
    if step_w == KEEP:
        step_w = F32(F32(IW) / F32(W))
        step_w = F32(np.ceil(step_w)) if round_up else step_w
    if step_h == KEEP:
        step_h = F32(F32(IH) / F32(H))
        step_h = F32(np.ceil(step_h)) if round_up else step_h
    step_w, step_h, offset = F32(step_w), F32(step_h), F32(offset)
    a = F32(step_w - F32(1)) if shift else step_w
    b = F32(step_h - F32(1)) if shift else step_h
    inv_w, inv_h = F32(F32(1) / F32(IW)), F32(F32(1) / F32(IH))
    boxes = []

    def emit(cx, cy, hw, hh):
        boxes.extend([F32(cx - hw) * inv_w, F32(cy - hh) * inv_h,
                      F32(cx + hw) * inv_w, F32(cy + hh) * inv_h])

    for y in range(H):
        cy = F32(offset * b + F32(F32(y) * step_h))
        cx = F32(offset * a)
        for _ in range(W):
            for k, s in enumerate(sizes):
                half = F32(F32(s) * F32(0.5))
                emit(cx, cy, half, half)
                if uppers:
                    uh = F32(np.sqrt(F32(F32(s) * F32(uppers[k]))) * F32(0.5))
                    emit(cx, cy, uh, uh)
                for r in ratios:
                    root = F32(np.sqrt(F32(r)))
                    emit(cx, cy, F32(half * root), F32(half / root))
                    if flip:
                        emit(cx, cy, F32(half / root), F32(half * root))
            cx = F32(cx + step_w)
    row0 = np.array(boxes, F32)
    if clip:
        row0 = np.clip(row0, 0, 1)
    return np.stack([row0, np.tile(np.asarray(variances, F32), len(boxes) // 4)])


def prior_box_normalised(W, H, sizes, ratios, clip, step_w, step_h, offset):
    step_w = F32(F32(1) / F32(W)) if step_w == KEEP else F32(step_w)
    step_h = F32(F32(1) / F32(H)) if step_h == KEEP else F32(step_h)
    offset = F32(offset)
    fw, fh = F32(W), F32(H)
    boxes = []

    def emit(cx, cy, hw, hh):
        boxes.extend([F32(cx - hw), F32(cy - hh), F32(cx + hw), F32(cy + hh)])

    for y in range(H):
        cy = F32(F32(F32(y) + offset) * step_h)
        cx = F32(offset * step_w)
        for _ in range(W):
            for s in sizes:
                half = F32(F32(s) * F32(0.5))
                emit(cx, cy, F32(F32(half * fh) / fw), half)
            half0 = F32(F32(sizes[0]) * F32(0.5))
            for r in ratios[1:]:
                root = F32(np.sqrt(F32(r)))
                emit(cx, cy, F32(F32(F32(half0 * fh) * root) / fw), F32(half0 / root))
            cx = F32(cx + step_w)
    row = np.array(boxes, F32)
    return np.clip(row, 0, 1) if clip else row


@fixture("prior_box")
def prior_box_cases():
    cases = []
    V = (0.1, 0.1, 0.2, 0.2)
    # name, map (W, H), image bottom (IW, IH) or None, params beyond the arrays
    rows = [("worked_300", (2, 2), None, [30.0], [60.0], [2.0], 1,
             {9: 300, 10: 300, 13: 0.5}),
            ("round_up_299", (10, 3), None, [40.0], [], [2.0, 3.0], 1,
             {9: 299, 10: 90, 13: 0.5, 14: 1}),
            ("round_up_300", (10, 3), None, [40.0], [], [2.0], 0, {9: 300, 10: 90, 14: 1}),
            ("shift_centers", (7, 5), None, [16.0, 24.0], [32.0, 48.0], [0.5], 1,
             {9: 56, 10: 40, 11: 8.0, 12: 8.0, 13: 0.5, 15: 1}),
            ("ratio_one_kept_clipped", (13, 7), None, [100.0], [], [1.0, 2.0, 3.0], 0,
             {8: 1, 9: 320, 10: 200, 13: 0.5, 3: 0.5, 4: 0.25, 5: 2.0, 6: 4.0}),
            ("image_from_input", (5, 3), (300, 200), [64.0], [128.0], [2.0], 1,
             {9: KEEP, 10: KEEP, 13: 0.5}),
            ("no_ratios", (29, 1), None, [8.0], [], [], 1, {9: 232, 10: 8})]
    for name, (W, H), image, sizes, uppers, ratios, flip, extra in rows:
        params = {0: sizes, 2: ratios or [], 7: flip, **extra}
        if uppers:
            params[1] = uppers
        if not ratios:
            del params[2]
        IW, IH = image if image else (extra[9], extra[10])
        want = prior_box_image_relative(
            W, H, IW, IH, sizes, uppers, ratios,
            [extra.get(3, V[0]), extra.get(4, V[1]), extra.get(5, V[2]), extra.get(6, V[3])],
            flip, extra.get(8, 0), extra.get(11, KEEP), extra.get(12, KEEP), extra.get(13, 0.0),
            extra.get(14, 0), extra.get(15, 0))
        # The worked examples, by hand: centres 75 and 225 of a 300 image;
        # the ceiling of 29.9 is 30; shifted centres start at 3.5, not 4.
        if name == "worked_300":
            assert np.allclose(want[0, :4], [0.2, 0.2, 0.3, 0.3])
            assert np.allclose(want[0, 4 * 4:4 * 4 + 2], [(225 - 15) / 300, (75 - 15) / 300])
        if name == "round_up_299":
            assert np.isclose(want[0, 4 * 5], (45 - 20) / 299)
        if name == "shift_centers":
            assert np.isclose(want[0, 0], (3.5 - 8) / 56)
        bottoms = [np.zeros((2, H, W), F32)]
        if image:
            bottoms.append(np.zeros((1, image[1], image[0]), F32))
        cases.append(Case(name, "PriorBox", bottoms, want, params=params,
                          check=("rel", 1e-6, 1e-7), x86=("same",)))
    # Normalised mode: one bottom, image size and steps -233, no upper sizes.
    for name, (W, H), sizes, ratios, clip, steps, offset in (
            ("normalised_worked", (3, 3), [0.2, 0.4], [1.0, 2.0, 0.5], 0, (KEEP, KEEP), 0.5),
            ("normalised_wide_map", (20, 10), [0.2], [1.0], 0, (KEEP, KEEP), 0.5),
            ("normalised_clipped_steps", (7, 13), [0.3, 0.9], [1.0, 3.0], 1, (0.1, 0.05), 0.5)):
        params = {0: sizes, 2: ratios, 8: clip, 9: KEEP, 10: KEEP, 11: float(steps[0]),
                  12: float(steps[1]), 13: offset}
        cases.append(Case(name, "PriorBox", [np.zeros((1, H, W), F32)],
                          prior_box_normalised(W, H, sizes, ratios, clip, steps[0], steps[1],
                                               offset),
                          params=params, check=("rel", 1e-6, 1e-7), x86=("same",)))
    fmap = [np.zeros((1, 3, 4), F32)]
    for name, bottoms, params in (
            ("refused_upper_length", fmap, {0: [30.0, 40.0], 1: [60.0], 9: 300, 10: 300}),
            ("refused_no_base_sizes", fmap, {2: [2.0], 9: 300, 10: 300}),
            ("refused_normalised_no_ratios", fmap, {0: [0.2], 9: KEEP, 10: KEEP}),
            ("refused_derived_size_one_input", fmap, {0: [30.0], 9: KEEP, 10: 300}),
            ("refused_image_size_zero", fmap, {0: [30.0]}),
            ("refused_empty_map", [np.zeros((1, 0, 4), F32)], {0: [30.0], 9: 300, 10: 300})):
        cases.append(Case(name, "PriorBox", bottoms, None, params=params, expect="forward"))
    return cases


# ---------------------------------------------------------------- detection heads

def quicksort_descending(scores, items, left, right):
    """The layers' in-place quicksort (middle pivot, Hoare partition), for
    the tie-order tables: equal scores end where these exact steps put
    them."""
    while left < right:
        i, j = left, right
        pivot = scores[(left + right) // 2]
        while i <= j:
            while scores[i] > pivot:
                i += 1
            while scores[j] < pivot:
                j -= 1
            if i <= j:
                scores[i], scores[j] = scores[j], scores[i]
                items[i], items[j] = items[j], items[i]
                i += 1
                j -= 1
        if left < j:
            quicksort_descending(scores, items, left, j)
        left = i


def suppress_in_order(boxes, threshold, areas=None):
    """Greedy suppression over boxes already in order, float32 as the layers
    compute it (IoU > threshold removes; equal overlap keeps)."""
    boxes = np.asarray(boxes, F32).reshape(-1, 4)
    if areas is None:
        areas = (boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1])
    kept = []
    for i, a in enumerate(boxes):
        ok = True
        for k in kept:
            b = boxes[k]
            inter = F32(0)
            if not (a[0] > b[2] or b[0] > a[2] or a[1] > b[3] or b[1] > a[3]):
                inter = F32((min(a[2], b[2]) - max(a[0], b[0])) * (min(a[3], b[3]) - max(a[1], b[1])))
            if F32(inter / F32(F32(areas[i] - inter) + areas[k])) > F32(threshold):
                ok = False
                break
        if ok:
            kept.append(i)
    return kept


def random_anchors(n, seed):
    """n anchor boxes inside the unit square, with their variances."""
    rng = np.random.default_rng(seed)
    centre = rng.uniform(0.1, 0.9, (n, 2))
    size = rng.uniform(0.05, 0.4, (n, 2))
    boxes = np.concatenate([centre - size / 2, centre + size / 2], axis=1).astype(F32)
    variances = np.tile(np.array([0.1, 0.1, 0.2, 0.2], F32), (n, 1))
    return boxes, variances


def detection_output_oracle(loc, conf, boxes, variances, threshold, overlap, candidates, keep):
    """numpy decode in float64, then per class the best `candidates` by
    score and torchvision.ops.batched_nms over all classes; rows sorted by
    score and cut to `keep`. conf is (N, C)."""
    import torchvision
    n, classes = conf.shape
    loc, boxes, variances = (a.astype(np.float64) for a in (loc, boxes, variances))
    pw, ph = boxes[:, 2] - boxes[:, 0], boxes[:, 3] - boxes[:, 1]
    cx = (boxes[:, 0] + boxes[:, 2]) * 0.5 + pw * loc[:, 0] * variances[:, 0]
    cy = (boxes[:, 1] + boxes[:, 3]) * 0.5 + ph * loc[:, 1] * variances[:, 1]
    hw = np.exp(loc[:, 2] * variances[:, 2]) * pw * 0.5
    hh = np.exp(loc[:, 3] * variances[:, 3]) * ph * 0.5
    decoded = np.stack([cx - hw, cy - hh, cx + hw, cy + hh], axis=1)
    rows = []
    picks, labels, scores = [], [], []
    for i in range(1, classes):
        js = [j for j in range(n) if conf[j, i] > F32(threshold)]
        js = sorted(js, key=lambda j: -conf[j, i])[:candidates]
        picks += js
        labels += [i] * len(js)
        scores += [float(conf[j, i]) for j in js]
    if picks:
        keep_idx = torchvision.ops.batched_nms(torch.tensor(decoded[picks]),
                                               torch.tensor(scores, dtype=torch.float64),
                                               torch.tensor(labels), float(F32(overlap)))
        for k in keep_idx.tolist():
            rows.append([labels[k], scores[k]] + list(decoded[picks[k]]))
    rows = sorted(rows, key=lambda r: -r[1])[:keep]
    return np.array(rows, np.float64).reshape(-1, 6) if rows else np.zeros((0,), F32)


def softmax_scores(n, classes, seed, sharpness=3.0):
    """Class probabilities, distinct, summing to 1 per anchor."""
    logits = np.random.default_rng(seed).standard_normal((n, classes)) * sharpness
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    return (e / e.sum(axis=1, keepdims=True)).astype(F32)


@fixture("detection_output")
def detection_output_cases():
    cases = []
    # name, anchors, classes, params (overlap, candidate_limit, keep_limit, score_threshold)
    rows = [("defaults_29x4", 29, 4, {}),
            ("many_classes_low_threshold", 61, 7, {1: 0.45, 2: 5, 3: 13, 4: 0.1}),
            ("keep_limit_cuts", 97, 3, {1: 0.3, 3: 7, 4: 0.2}),
            ("candidate_limit_cuts", 97, 3, {1: 0.6, 2: 3, 4: 0.05}),
            ("nothing_passes", 13, 5, {4: 0.99}),
            ("large_1000x21", 1000, 21, {1: 0.45, 2: 100, 3: 50, 4: 0.05})]
    for i, (name, n, classes, extra) in enumerate(rows):
        boxes, variances = random_anchors(n, 300 + i)
        loc = values((n, 4), 310 + i, 1.0)
        conf = softmax_scores(n, classes, 320 + i)
        params = {0: classes, **extra}
        overlap, cand, keep, thr = (extra.get(1, 0.05), extra.get(2, 300), extra.get(3, 100),
                                    extra.get(4, 0.5))
        want = detection_output_oracle(loc, conf, boxes, variances, thr, overlap, cand, keep)
        large = name.startswith("large")
        cases.append(Case(name, "DetectionOutput",
                          [loc.reshape(-1), conf, np.stack([boxes.reshape(-1),
                                                            variances.reshape(-1)])],
                          want, params=params, check=("rel", 1e-5, 1e-6), x86=("same",),
                          large=large))
        if i < 3:
            # The class-major layout of the same data, with fixed variances.
            params_cm = {**params, 0: -233, 5: 0.1, 6: 0.1, 7: 0.2, 8: 0.2}
            cases.append(Case(name + "_class_major", "DetectionOutput",
                              [loc.reshape(-1), np.ascontiguousarray(conf.T), boxes],
                              want, params=params_cm, check=("rel", 1e-5, 1e-6),
                              x86=("same",)))

    # Hand-made boxes on anchors of dyadic corners, which zero offsets
    # decode exactly back to:
    # (anchor boxes, class scores per anchor, params, expected rows as
    # (label, score, anchor index)).
    def hand_case(name, anchors, conf, params, rows):
        anchors = np.asarray(anchors, F32)
        conf = np.asarray(conf, F32)
        n = len(anchors)
        want = np.array([[lab, sc] + list(anchors[j]) for lab, sc, j in rows],
                        F32).reshape(-1, 6) if rows else np.zeros((0,), F32)
        cases.append(Case(name, "DetectionOutput",
                          [np.zeros(4 * n, F32), conf,
                           np.stack([anchors.reshape(-1), np.full(4 * n, 0.1, F32)])],
                          want, params={0: conf.shape[1], **params}, check=("ulp", 0)))

    same = [[0.125, 0.125, 0.5, 0.5], [0.125, 0.125, 0.5, 0.5]]
    hand_case("same_box_one_class", same, [[0.05, 0.9, 0.05], [0.15, 0.8, 0.05]], {},
              [(1, 0.9, 0), ])
    hand_case("same_box_two_classes", same, [[0.05, 0.9, 0.05], [0.15, 0.05, 0.8]], {},
              [(1, 0.9, 0), (2, 0.8, 1)])
    hand_case("touching_edges_kept", [[0.0, 0.0, 0.25, 0.25], [0.25, 0.0, 0.5, 0.25]],
              [[0.1, 0.9], [0.2, 0.8]], {1: 0.0}, [(1, 0.9, 0), (1, 0.8, 1)])
    hand_case("score_at_threshold_not_candidate", same, [[0.4, 0.6], [0.5, 0.5]],
              {4: 0.5}, [(1, 0.6, 0)])
    # Overlap exactly at the threshold is kept: IoU 1 / 2 exactly.
    hand_case("overlap_at_threshold_kept", [[0.0, 0.0, 0.375, 0.125], [0.125, 0.0, 0.5, 0.125]],
              [[0.1, 0.9], [0.2, 0.8]], {1: 0.5}, [(1, 0.9, 0), (1, 0.8, 1)])
    # Scores that are not probabilities: an anchor with a high background
    # score is still a candidate of the class whose score passes.
    hand_case("high_background_anchor_still_candidate", same, [[0.9, 0.95], [0.1, 0.8]], {},
              [(1, 0.95, 0)])

    # Equal scores: the quicksort's order decides which of two overlapping
    # boxes survives and how equal rows come out.
    tie_anchors = [[0.0, 0.0, 0.25, 0.25], [0.625, 0.625, 0.875, 0.875],
                   [0.0625, 0.0, 0.3125, 0.25], [0.375, 0.375, 0.5, 0.5],
                   [0.6875, 0.625, 0.9375, 0.875]]
    tie_scores = [0.7, 0.7, 0.7, 0.9, 0.7]
    order = list(range(5))
    scores = list(tie_scores)
    quicksort_descending(scores, order, 0, 4)
    kept = suppress_in_order([tie_anchors[j] for j in order], 0.3)
    ordered = [order[k] for k in kept]
    merged_scores = [tie_scores[j] for j in ordered]
    quicksort_descending(merged_scores, ordered, 0, len(ordered) - 1)
    hand_case("equal_scores_quicksort_order", tie_anchors,
              [[1 - s, s] for s in tie_scores], {1: 0.3},
              [(1, tie_scores[j], j) for j in ordered])

    fmap = values((8,), 340, 1.0)
    for name, bottoms, params, expect in (
            ("refused_short_scores", [fmap, np.full(3, 0.5, F32), np.zeros((2, 8), F32)],
             {0: 2}, "forward"),
            ("refused_short_offsets", [fmap[:7], np.full(4, 0.5, F32), np.zeros((2, 8), F32)],
             {0: 2}, "forward"),
            ("refused_no_variance_row", [fmap, np.full(4, 0.5, F32), np.zeros(8, F32)],
             {0: 2}, "forward"),
            ("refused_two_inputs", [fmap, np.full(4, 0.5, F32)], {0: 2}, "forward"),
            ("refused_negative_keep_limit", [fmap, np.full(4, 0.5, F32), np.zeros((2, 8), F32)],
             {0: 2, 3: -1}, "load"),
            ("refused_negative_candidate_limit",
             [fmap, np.full(4, 0.5, F32), np.zeros((2, 8), F32)], {0: 2, 2: -5}, "load")):
        cases.append(Case(name, "DetectionOutput", bottoms, None, params=params, expect=expect))
    return cases


def yolo_grid(anchors, classes, h, w, seed, spare=0):
    """A head's raw output: anchors × (classes + 5) channels (+ spare
    ones), objectness mostly low so that few cells pass."""
    x = values((anchors * (classes + 5) + spare, h, w), seed, 1.5)
    for a in range(anchors):
        x[a * (classes + 5) + 4] -= 2.0
    return x


def yolo_oracle(blobs, classes, anchors, threshold, overlap, sizes):
    """numpy decode in float64 (softmax over the class channels, confidence
    = best probability × logistic(objectness)), then torchvision.ops.nms
    across classes."""
    import torchvision
    sig = lambda t: 1.0 / (1.0 + np.exp(-t))  # noqa: E731
    boxes, scores, labels, confidences = [], [], [], []
    for x in blobs:
        _, h, w = x.shape
        x = x.astype(np.float64)
        for a in range(anchors):
            g = x[a * (classes + 5):(a + 1) * (classes + 5)]
            logits = g[5:]
            p = np.exp(logits - logits.max(axis=0))
            p /= p.sum(axis=0)
            best, label = p.max(axis=0), p.argmax(axis=0)
            conf = best * sig(g[4])
            confidences += list(conf.reshape(-1))
            for i in range(h):
                for j in range(w):
                    if conf[i, j] < threshold:
                        continue
                    cx, cy = (j + sig(g[0, i, j])) / w, (i + sig(g[1, i, j])) / h
                    bw = np.exp(g[2, i, j]) * sizes[2 * a] * 0.5 / w
                    bh = np.exp(g[3, i, j]) * sizes[2 * a + 1] * 0.5 / h
                    boxes.append([cx - bw, cy - bh, cx + bw, cy + bh])
                    scores.append(conf[i, j])
                    labels.append(label[i, j])
    if not boxes:
        return np.zeros((0,), F32)
    clear_of_thresholds(confidences, threshold, boxes, overlap)
    keep = torchvision.ops.nms(torch.tensor(boxes), torch.tensor(scores), float(F32(overlap)))
    return np.array([[labels[k] + 1, scores[k]] + boxes[k] for k in keep.tolist()])


def clear_of_thresholds(confidences, threshold, boxes, overlap, margin=1e-4):
    """Asserts that no confidence and no overlap of two candidates lies
    within `margin` (relative) of its threshold: the levels' Softmax classes
    (the one the layer makes is of the processor's level) take the
    exponential and the reciprocal from approximations a few units in the
    last place apart, and a value on a threshold would give another count
    at another level."""
    c = np.asarray(confidences, np.float64)
    assert np.all(np.abs(c - threshold) > margin * threshold), "a confidence on the threshold"
    b = np.asarray(boxes, np.float64)
    area = (b[:, 2] - b[:, 0]) * (b[:, 3] - b[:, 1])
    iw = np.minimum(b[:, None, 2], b[None, :, 2]) - np.maximum(b[:, None, 0], b[None, :, 0])
    ih = np.minimum(b[:, None, 3], b[None, :, 3]) - np.maximum(b[:, None, 1], b[None, :, 1])
    inter = np.clip(iw, 0, None) * np.clip(ih, 0, None)
    iou = inter / (area[:, None] + area[None, :] - inter)
    assert np.all(np.abs(iou - overlap) > margin * overlap), "an overlap on the threshold"


@fixture("yolo_detection_output")
def yolo_detection_output_cases():
    cases = []
    voc = [1.08, 1.19, 3.42, 4.41, 6.63, 11.38, 9.42, 5.11, 16.62, 10.52]
    # name, heads (h, w), anchors, classes, spare channels, threshold, overlap
    rows = [("voc_13x13", [(13, 13)], 5, 20, 0, 0.3, 0.45),
            ("spare_channels_ignored", [(7, 13)], 5, 20, 4, 0.3, 0.45),
            ("two_heads", [(7, 7), (13, 13)], 3, 4, 0, 0.4, 0.3),
            ("one_class_29x1", [(1, 29)], 2, 1, 0, 0.3, 0.5)]
    for i, (name, heads, anchors, classes, spare, thr, overlap) in enumerate(rows):
        blobs = [yolo_grid(anchors, classes, h, w, 400 + 10 * i + k, spare)
                 for k, (h, w) in enumerate(heads)]
        sizes = voc[:2 * anchors]
        cases.append(Case(name, "YoloDetectionOutput", blobs,
                          yolo_oracle(blobs, classes, anchors, thr, overlap, sizes),
                          params={0: classes, 1: anchors, 2: thr, 3: overlap, 4: sizes},
                          check=("rel", 1e-5, 1e-6), x86=("same",)))
    blob = yolo_grid(1, 3, 3, 3, 450) - 20.0
    cases.append(Case("no_box_gives_empty_blob", "YoloDetectionOutput", [blob],
                      np.zeros((0,), F32), params={0: 3, 1: 1, 2: 0.5, 4: [1.0, 1.0]},
                      check=("same",)))

    # Equal confidences: eight cells of one row with the same values give
    # boxes shifted by an eighth, neighbours overlapping by a third; the
    # quicksort's order decides which survive (the odd cells 5, 7, 1 and 3,
    # where a stable sort would keep the even ones). Classes 1 and 2 tie:
    # class 1 wins (label 2). Eight cells, so that at every level the class
    # softmax takes one path for all of them (whole vectors of 4 or 8
    # columns; the generic class scalars): a column left over after the
    # vectors takes expf and an exact division by its sum where the others
    # take the vector exponential and the refined reciprocal, whose unfused
    # Newton step (SSE2, AVX) is a unit in the last place off here, and the
    # tie would be gone.
    cells = 8
    cell = np.array([0.0, 0.0, 0.0, 0.0, 3.0, -1.0, 2.0, 2.0], F32)
    blob = np.repeat(cell[:, None, None], cells, axis=2).astype(F32)
    p = F32(np.exp(F32(2.0)) / (np.exp(F32(-1.0)) + 2 * np.exp(F32(2.0))))
    conf = F32(p / F32(F32(1) + np.exp(F32(-3.0), dtype=F32)))
    half = F32(F32(F32(2.0) * F32(0.5)) / F32(cells))
    centre = [F32(F32(F32(j) + F32(0.5)) / F32(cells)) for j in range(cells)]
    boxes = [[centre[j] - half, F32(0.5) - F32(2.0), centre[j] + half, F32(0.5) + F32(2.0)]
             for j in range(cells)]
    order = list(range(cells))
    quicksort_descending([conf] * cells, order, 0, cells - 1)
    kept = suppress_in_order([boxes[j] for j in order], 0.3)
    assert [order[k] for k in kept] == [5, 7, 1, 3]
    want = np.array([[2, conf] + boxes[order[k]] for k in kept], F32)
    cases.append(Case("equal_confidences_quicksort_order", "YoloDetectionOutput", [blob], want,
                      params={0: 3, 1: 1, 2: 0.1, 3: 0.3, 4: [2.0, 4.0]},
                      check=("rel", 1e-6, 1e-6)))

    grid = yolo_grid(5, 20, 3, 3, 460)
    for name, channels, params, expect in (
            ("refused_124_channels", 124, {}, "forward"),
            ("refused_no_anchors", 125, {1: 0}, "load"),
            ("refused_short_anchor_sizes", 125, {4: voc[:9]}, "load"),
            ("refused_negative_classes", 125, {0: -3}, "load")):
        cases.append(Case(name, "YoloDetectionOutput", [grid[:channels]], None,
                          params={0: 20, 1: 5, 4: voc, **params}, expect=expect))
    return cases


def yolov3_oracle(blobs, classes, per_cell, threshold, overlap, sizes, indexes, scales):
    """numpy decode in float64 with the layer's score 1 / (1 + e^-o (1 +
    e^-best)), then torchvision.ops.nms across classes."""
    import torchvision
    sig = lambda t: 1.0 / (1.0 + np.exp(-t))  # noqa: E731
    boxes, scores, labels = [], [], []
    for b, x in enumerate(blobs):
        _, h, w = x.shape
        x = x.astype(np.float64)
        net_w = np.trunc(F32(scales[b]) * F32(w))
        net_h = np.trunc(F32(scales[b]) * F32(h))
        for s in range(per_cell):
            m = int(F32(indexes[b * per_cell + s]))
            g = x[s * (classes + 5):(s + 1) * (classes + 5)]
            best = g[5:].max(axis=0) if classes else np.full((h, w), float(np.finfo(F32).min))
            label = g[5:].argmax(axis=0) if classes else np.zeros((h, w), int)
            with np.errstate(over="ignore"):  # no classes: best is the lowest float
                score = 1.0 / (1.0 + np.exp(-g[4]) * (1.0 + np.exp(-best)))
            for i in range(h):
                for j in range(w):
                    if score[i, j] < threshold:
                        continue
                    cx, cy = (j + sig(g[0, i, j])) / w, (i + sig(g[1, i, j])) / h
                    bw = np.exp(g[2, i, j]) * sizes[2 * m] / net_w
                    bh = np.exp(g[3, i, j]) * sizes[2 * m + 1] / net_h
                    boxes.append([cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2])
                    scores.append(score[i, j])
                    labels.append(label[i, j])
    if not boxes:
        return np.zeros((0,), F32)
    keep = torchvision.ops.nms(torch.tensor(boxes), torch.tensor(scores), float(F32(overlap)))
    return np.array([[labels[k] + 1, scores[k]] + boxes[k] for k in keep.tolist()])


@fixture("yolov3_detection_output")
def yolov3_detection_output_cases():
    cases = []
    coco = [10.0, 13.0, 16.0, 30.0, 33.0, 23.0, 30.0, 61.0, 62.0, 45.0, 59.0, 119.0, 116.0,
            90.0, 156.0, 198.0, 373.0, 326.0]
    # name, heads (h, w), boxes per cell, classes, spare channels, threshold,
    # overlap, anchor indexes, head scales
    rows = [("three_heads_7_classes", [(5, 5), (7, 7), (13, 13)], 3, 7, 0, 0.6, 0.45,
             [6.0, 7.0, 8.0, 3.0, 4.0, 5.0, 0.0, 1.0, 2.0], [32.0, 16.0, 8.0]),
            ("one_head_29_wide", [(3, 29)], 2, 13, 1, 0.5, 0.3, [1.0, 4.0], [16.0]),
            ("fractional_scale_and_index", [(7, 13)], 3, 3, 0, 0.5, 0.45, [2.9, 0.5, 7.99],
             [10.5]),
            ("no_classes", [(4, 4)], 2, 0, 0, 0.001, 0.45, [0.0, 1.0], [32.0]),
            ("large_coco_three_heads", [(13, 13), (26, 26), (52, 52)], 3, 80, 0, 0.3, 0.45,
             [6.0, 7.0, 8.0, 3.0, 4.0, 5.0, 0.0, 1.0, 2.0], [32.0, 16.0, 8.0])]
    for i, (name, heads, per_cell, classes, spare, thr, overlap, idx, scales) in enumerate(rows):
        blobs = [yolo_grid(per_cell, classes, h, w, 500 + 10 * i + k, spare)
                 for k, (h, w) in enumerate(heads)]
        want = yolov3_oracle(blobs, classes, per_cell, thr, overlap, coco, idx, scales)
        cases.append(Case(name, "Yolov3DetectionOutput", blobs, want,
                          params={0: classes, 1: per_cell, 2: thr, 3: overlap, 4: coco, 5: idx,
                                  6: scales},
                          check=("rel", 1e-5, 1e-6), x86=("rel", 1e-6, 1e-7),
                          large=name.startswith("large")))

    # Hand-made heads of exact boxes (zero offsets put the centre mid-cell,
    # zero log sizes give the anchor). One class, value 0.
    def head(cells):
        """cells: per slot, per column, objectness; 1 row."""
        per_cell, w = len(cells), len(cells[0])
        x = np.zeros((per_cell * 6, 1, w), F32)
        for s in range(per_cell):
            x[s * 6 + 4, 0, :] = cells[s]
        return x

    def score_of(o):
        return F32(F32(1) / F32(F32(F32(2) * np.exp(F32(-o), dtype=F32)) + F32(1)))

    # Objectness 0 and class value 0 give 1/3, not 1/4; a score equal to the
    # threshold passes.
    third = score_of(0.0)
    assert np.isclose(third, 1 / 3)
    cases.append(Case("score_one_third_at_threshold", "Yolov3DetectionOutput",
                      [head([[0.0, -30.0]])],
                      np.array([[1, third, 0.0, 0.0, 0.5, 1.0]], F32),
                      params={0: 1, 1: 1, 2: float(third), 4: [64.0, 64.0], 5: [0.0], 6: [64.0]},
                      check=("rel", 1e-6, 1e-7), x86=("rel", 1e-6, 1e-7)))
    # Two slots at one centre: A = [0, 0.5], B = [0.125, 0.375] (same
    # heights), so B's intersection is exactly half the union: kept at 0.5,
    # removed at 0.49. Boxes that only touch (cells 0 and 1 of slot B's
    # neighbour) never suppress each other.
    a_score, b_score = score_of(2.0), score_of(1.0)
    for overlap, rows_out in ((0.5, [(a_score, 0.0, 0.5), (b_score, 0.125, 0.375)]),
                              (0.49, [(a_score, 0.0, 0.5)])):
        want = np.array([[1, sc, x0, 0.25, x1, 0.75] for sc, x0, x1 in rows_out], F32)
        cases.append(Case("overlap_exactly_half_at_%g" % overlap, "Yolov3DetectionOutput",
                          [head([[2.0, -30.0], [1.0, -30.0]])], want,
                          params={0: 1, 1: 2, 2: 0.1, 3: overlap, 4: [64.0, 32.0, 32.0, 32.0],
                                  5: [0.0, 1.0], 6: [64.0]},
                          check=("rel", 1e-6, 1e-7), x86=("rel", 1e-6, 1e-7)))
    cases.append(Case("touching_boxes_kept", "Yolov3DetectionOutput",
                      [head([[1.0, 2.0]])],
                      np.array([[1, score_of(2.0), 0.5, 0.0, 1.0, 1.0],
                                [1, score_of(1.0), 0.0, 0.0, 0.5, 1.0]], F32),
                      params={0: 1, 1: 1, 2: 0.1, 3: 0.0, 4: [32.0, 32.0], 5: [0.0], 6: [32.0]},
                      check=("rel", 1e-6, 1e-7), x86=("rel", 1e-6, 1e-7)))
    # Equal scores: five cells, boxes 0.4 wide every 0.2; the quicksort's
    # order keeps cells 3 and 0 (a stable sort would keep 0, 2 and 4).
    order = list(range(5))
    quicksort_descending([1.0] * 5, order, 0, 4)
    boxes = [[F32(F32(j + 0.5) / F32(5)) - F32(0.2), F32(0.5) - F32(0.5),
              F32(F32(j + 0.5) / F32(5)) + F32(0.2), F32(0.5) + F32(0.5)] for j in range(5)]
    kept = suppress_in_order([boxes[j] for j in order], 0.3)
    want = np.array([[1, score_of(0.0)] + boxes[order[k]] for k in kept], F32)
    cases.append(Case("equal_scores_quicksort_order", "Yolov3DetectionOutput",
                      [head([[0.0] * 5])], want,
                      params={0: 1, 1: 1, 2: 0.1, 3: 0.3, 4: [64.0, 32.0], 5: [0.0], 6: [32.0]},
                      check=("rel", 1e-6, 1e-7), x86=("rel", 1e-6, 1e-7)))
    # Two classes with the same highest value: the lower index, written + 1.
    tied = np.zeros((7, 1, 1), F32)
    tied[5:] = 1.5
    cases.append(Case("tied_classes_lower_label", "Yolov3DetectionOutput", [tied],
                      np.array([[1, F32(1) / F32(F32(F32(1) + np.exp(F32(-1.5), dtype=F32)) + 1),
                                 0.0, 0.0, 1.0, 1.0]], F32),
                      params={0: 2, 1: 1, 2: 0.1, 4: [32.0, 32.0], 5: [0.0], 6: [32.0]},
                      check=("rel", 1e-6, 1e-7), x86=("rel", 1e-6, 1e-7)))
    cases.append(Case("no_heads_untouched", "Yolov3DetectionOutput", [], np.zeros((0,), F32),
                      params={0: 1, 1: 1}, check=("same",)))
    cases.append(Case("nothing_passes_untouched", "Yolov3DetectionOutput",
                      [head([[-30.0, -30.0]])], np.zeros((0,), F32),
                      params={0: 1, 1: 1, 2: 0.5, 4: [32.0, 32.0], 5: [0.0], 6: [32.0]},
                      check=("same",)))

    grid = yolo_grid(3, 2, 2, 3, 560)
    good = {0: 2, 1: 3, 4: coco[:6], 5: [0.0, 1.0, 2.0], 6: [32.0]}
    for name, channels, params, expect in (
            ("spare_equal_to_boxes_refused", 24, {}, "forward"),
            ("refused_no_boxes_per_cell", 21, {1: 0}, "load"),
            ("refused_negative_classes", 21, {0: -2}, "load"),
            ("refused_short_indexes", 21, {5: [0.0, 1.0]}, "forward"),
            ("refused_no_scales", 21, {6: []}, "forward"),
            ("refused_anchor_outside_sizes", 21, {5: [0.0, 1.0, 3.0]}, "forward"),
            ("refused_negative_anchor", 21, {5: [0.0, -1.5, 1.0]}, "forward")):
        x = np.concatenate([grid, grid])[:channels]
        p = {**good, **params}
        if p[6] == []:
            del p[6]
        cases.append(Case(name, "Yolov3DetectionOutput", [x], None, params=p, expect=expect))
    return cases
