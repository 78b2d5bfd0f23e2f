#!/usr/bin/python3
"""Times GLU, Erf, Unfold, Fold and GridSample of nn_layer_bench next to
their PyTorch ops on one thread and prints a Markdown table: peer time /
our time (above 1 ours is faster). The layers have one class for every
level, so one run at this processor's level serves.

    bench/nn_last_layers_peers.py build/bench/nn_layer_bench [benchmark options]

The peers get the benchmark's shapes: glu over the channels of 64×56×56,
erf of it, unfold of its 3×3 windows with pads of 1, fold of those columns
back to 56×56, grid_sample (bilinear, zeros, corners not aligned) of it on a
56×56 grid drawn within −1 … 1.
"""
import json
import subprocess
import sys
import timeit

import torch
import torch.nn.functional as F

torch.set_num_threads(1)


def best_of(fn, repeat=7):
    number = max(1, int(0.05 / max(timeit.timeit(fn, number=1), 1e-7)))
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


def peers():
    x = torch.rand(1, 64, 56, 56) * 6 - 3
    cols = F.unfold(x, 3, padding=1)
    grid = torch.rand(1, 56, 56, 2) * 2 - 1
    return {
        "GLU": best_of(lambda: F.glu(x, 1)),
        "Erf": best_of(lambda: torch.erf(x)),
        "Unfold": best_of(lambda: F.unfold(x, 3, padding=1)),
        "Fold": best_of(lambda: F.fold(cols, (56, 56), 3, padding=1)),
        "GridSample": best_of(lambda: F.grid_sample(x, grid, align_corners=False)),
    }


def main():
    program, options = sys.argv[1], sys.argv[2:]
    out = subprocess.run([program, "--benchmark_format=json",
                          "--benchmark_filter=^ours/(GLU|Erf|Unfold|Fold|GridSample)/"] + options,
                         check=True, stdout=subprocess.PIPE).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        _, layer, _, shape = b["name"].split("/")[:4]
        times[layer] = (b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]], shape)
    peer = peers()
    print("| layer | shape | ours µs | peer µs | peer / ours |")
    print("|---|---|---|---|---|")
    for layer, (ours, shape) in times.items():
        print("| %s | %s | %.1f | %.1f | %.2f |" % (layer, shape, ours / 1e3, peer[layer] / 1e3,
                                                   peer[layer] / ours))


if __name__ == "__main__":
    main()
