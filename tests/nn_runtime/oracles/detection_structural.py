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
