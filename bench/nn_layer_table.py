#!/usr/bin/python3
"""Runs nn_layer_bench once per instruction-set level this processor has and
prints the time of each layer next to its reference (oneDNN, or memcpy for
Threshold) as a Markdown table: ratio = reference time / our time, so 1.0 is
as fast and above 1 faster.

    bench/nn_layer_table.py build-plain/bench/nn_layer_bench [benchmark options]

With --benchmark_repetitions=N the medians are compared.
"""
import json
import os
import subprocess
import sys

LEVELS = ("sse2", "avx", "fma", "avx512")


def flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def has(level, cpu):
    need = {"sse2": {"sse2"}, "avx": {"avx"}, "fma": {"avx", "fma"},
            "avx512": {"avx512f", "avx512cd", "avx512bw", "avx512dq", "avx512vl"}}[level]
    return need <= cpu


def main():
    program, options = sys.argv[1], sys.argv[2:]
    cpu = flags()
    times = {}
    for level in LEVELS:
        if not has(level, cpu):
            continue
        env = dict(os.environ, MIRAVA_VEXA_ISA_CAP=level, OMP_NUM_THREADS="1")
        out = subprocess.run([program, "--benchmark_format=json"] + options, env=env,
                             check=True, stdout=subprocess.PIPE).stdout
        for b in json.loads(out)["benchmarks"]:
            # With repetitions, the median stands for the runs.
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            side, layer, lvl, shape = b["name"].split("/")[:4]
            times[(layer, shape, lvl, side)] = b["real_time"]
    layers = sorted({k[0] for k in times}, key=lambda n: [k[0] for k in times].index(n))
    shapes = sorted({k[1] for k in times}, reverse=True)
    levels = [lv for lv in LEVELS if any(k[2] == lv for k in times)]
    print("| layer | shape | " + " | ".join(levels) + " |")
    print("|---|---|" + "---|" * len(levels))
    for layer in layers:
        for shape in shapes:
            cells = []
            for lv in levels:
                ours, ref = times.get((layer, shape, lv, "ours")), times.get((layer, shape, lv, "reference"))
                cells.append("%.2f" % (ref / ours) if ours and ref else "-")
            # The vector math rows have a size of their own, not the shapes.
            if any(c != "-" for c in cells):
                print("| %s | %s | %s |" % (layer, shape, " | ".join(cells)))


if __name__ == "__main__":
    main()
