#!/usr/bin/python3
"""Times the detection heads and region pooling of nn_layer_bench next to
their peers, torchvision's nms and roi_align on one thread, and prints a
Markdown table per level this processor has: peer time / our time (above 1
ours is faster) and generic time / x86 time.

    bench/nn_detection_peers.py build/bench/nn_layer_bench [benchmark options]

The peers get what our layers get: roi_align pools the same 7×7 whole bins
(two samples per axis, half-pixel) of a 256×38×50 map; nms suppresses the
same number of candidates (every box of one 13×13 grid of 5 anchors, and of
three heads 13, 26 and 52 of 3 boxes), boxes decoded from logits drawn as
the benchmark draws them (uniform in [-3, 3]). nms needs the boxes sorted by
score, which it does itself, as our layers sort theirs.
"""
import json
import os
import subprocess
import sys
import timeit

import numpy as np
import torch
import torchvision

from nn_layer_table import LEVELS, flags, has

torch.set_num_threads(1)


def best_of(fn, repeat=7):
    number = max(1, int(0.05 / max(timeit.timeit(fn, number=1), 1e-7)))
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


def decoded_boxes(grids, anchors, classes):
    """Boxes and scores of every cell and anchor of the grids (h, w), as the
    Yolo layers decode them."""
    rng = np.random.default_rng(1)
    boxes, scores = [], []
    for h, w in grids:
        for _ in range(anchors):
            t = rng.uniform(-3, 3, (5 + classes, h, w))
            j, i = np.meshgrid(np.arange(w), np.arange(h))
            cx, cy = (j + 1 / (1 + np.exp(-t[0]))) / w, (i + 1 / (1 + np.exp(-t[1]))) / h
            bw, bh = np.exp(t[2]) * 2.0 / w, np.exp(t[3]) * 2.0 / h
            boxes.append(np.stack([cx - bw, cy - bh, cx + bw, cy + bh], -1).reshape(-1, 4))
            scores.append((t[5:].max(axis=0) / (1 + np.exp(-t[4]))).reshape(-1))
    return (torch.tensor(np.concatenate(boxes), dtype=torch.float32),
            torch.tensor(np.concatenate(scores), dtype=torch.float32))


def peers():
    x = torch.rand(1, 256, 38, 50)
    box = torch.tensor([[0.0, 4.0, 6.0, 44.0, 30.0]])
    v2 = decoded_boxes([(13, 13)], 5, 20)
    v3 = decoded_boxes([(13, 13), (26, 26), (52, 52)], 3, 80)
    return {
        "ROIAlign": best_of(lambda: torchvision.ops.roi_align(x, box, (7, 7), 1.0, 2, True)),
        "YoloDetectionOutput": best_of(lambda: torchvision.ops.nms(v2[0], v2[1], 0.45)),
        "Yolov3DetectionOutput": best_of(lambda: torchvision.ops.nms(v3[0], v3[1], 0.45)),
    }


def main():
    program, options = sys.argv[1], sys.argv[2:]
    cpu = flags()
    times = {}
    for level in LEVELS:
        if not has(level, cpu):
            continue
        env = dict(os.environ, MIRAVA_VEXA_ISA_CAP=level, OMP_NUM_THREADS="1")
        out = subprocess.run(
            [program, "--benchmark_format=json",
             "--benchmark_filter=^(ours|generic)/(ROIAlign|YoloDetectionOutput|Yolov3Detection)"]
            + options, env=env, check=True, stdout=subprocess.PIPE).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            side, layer, lvl, shape = b["name"].split("/")[:4]
            times[(layer, lvl, side)] = (b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[
                b["time_unit"]], shape, b.get("candidates", 0))
    peer = peers()
    print("| layer | shape | candidates | level | ours µs | generic µs | peer µs "
          "| peer / ours | generic / ours |")
    print("|---|---|---|---|---|---|---|---|---|")
    for layer in peer:
        for lv in LEVELS:
            if (layer, lv, "ours") not in times:
                continue
            ours, shape, candidates = times[(layer, lv, "ours")]
            generic = times[(layer, lv, "generic")][0]
            print("| %s | %s | %d | %s | %.1f | %.1f | %.1f | %.2f | %.2f |" % (
                layer, shape, candidates, lv, ours / 1e3, generic / 1e3, peer[layer] / 1e3,
                peer[layer] / ours, generic / ours))


if __name__ == "__main__":
    main()
