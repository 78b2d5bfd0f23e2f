#!/usr/bin/python3
"""Times DeformableConv2D of nn_layer_bench (both paths of the level's
class) next to torchvision's deform_conv2d on one thread and prints a
Markdown table: peer time / our time (above 1 ours is faster), with oneDNN's
direct convolution of the same shape (no deformation) as a bound.

    bench/nn_deformable_peers.py build/bench/nn_layer_bench [benchmark options]

The peer gets the benchmark's shape: 64 → 64 channels, 3×3, pads 1, at
56×56, with bias, offsets within ±2 and a mask.
"""
import json
import subprocess
import sys
import timeit

import torch
import torchvision

torch.set_num_threads(1)


def best_of(fn, repeat=7):
    number = max(1, int(0.05 / max(timeit.timeit(fn, number=1), 1e-7)))
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


def peer():
    x = torch.rand(1, 64, 56, 56) * 6 - 3
    weight = (torch.rand(64, 64, 3, 3) * 6 - 3) / 100
    bias = torch.rand(64) * 6 - 3
    offset = (torch.rand(1, 18, 56, 56) * 6 - 3) / 1.5
    mask = torch.rand(1, 9, 56, 56)
    return best_of(lambda: torchvision.ops.deform_conv2d(x, offset, weight, bias, padding=(1, 1),
                                                         mask=mask))


def main():
    program, options = sys.argv[1], sys.argv[2:]
    out = subprocess.run([program, "--benchmark_format=json",
                          "--benchmark_filter=DeformableConv2D"] + options,
                         check=True, stdout=subprocess.PIPE).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        kind, layer, level, shape = b["name"].split("/")[:4]
        times["%s/%s" % (kind, layer)] = (
            b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]], level, shape)
    theirs = peer()
    print("| row | level | shape | time µs | torchvision µs | torchvision / row |")
    print("|---|---|---|---|---|---|")
    for name, (t, level, shape) in times.items():
        print("| %s | %s | %s | %.1f | %.1f | %.2f |" % (name, level, shape, t / 1e3,
                                                         theirs / 1e3, theirs / t))


if __name__ == "__main__":
    main()
