#!/usr/bin/python3
"""Runs nn_layer_bench once per instruction-set level this processor has and
prints the time of each layer next to its reference (oneDNN, or memcpy for
Threshold) as a Markdown table: ratio = reference time / our time, so 1.0 is
as fast and above 1 faster.

    bench/nn_layer_table.py build-plain/bench/nn_layer_bench [benchmark options]

With --benchmark_repetitions=N the medians are compared.

The Winograd convolution drivers get a table of their own (GFLOP/s from the
direct count, next to oneDNN's direct and Winograd convolution).

Gemm gets a table of its own: GFLOP/s of ours, oneDNN's matmul and
OpenBLAS's cblas_sgemm, the ratios (their time / ours) and our share of the
level's peak. Run it with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset.
"""
import json
import os
import subprocess
import sys

LEVELS = ("sse2", "avx", "fma", "avx512")

# Single-core peak GFLOP/s measured on the development machine (two FMA units:
# 2 x 16 x 2 FLOP per cycle at AVX-512, half that at 256 bits); levels
# without a figure show no share.
PEAK_GFLOPS = {"fma": 105.0, "avx512": 206.0}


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
    flops = {}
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
            if "flop" in b:
                flops[(layer, shape)] = b["flop"]
    layers = sorted({k[0] for k in times}, key=lambda n: [k[0] for k in times].index(n))
    shapes = sorted({k[1] for k in times}, reverse=True)
    levels = [lv for lv in LEVELS if any(k[2] == lv for k in times)]
    print("| layer | shape | " + " | ".join(levels) + " |")
    print("|---|---|" + "---|" * len(levels))
    for layer in layers:
        if layer == "Gemm" or layer.startswith("Conv3x3_F"):
            continue
        for shape in shapes:
            cells = []
            for lv in levels:
                ours, ref = times.get((layer, shape, lv, "ours")), times.get((layer, shape, lv, "reference"))
                cells.append("%.2f" % (ref / ours) if ours and ref else "-")
            # Layers benched on other shapes have no cells here.
            if any(cell != "-" for cell in cells):
                print("| %s | %s | %s |" % (layer, shape, " | ".join(cells)))
    absolute_table(times, layers, shapes, levels)
    gemm_table(times, levels)
    inner_product_table(times, levels)
    winograd_table(times, levels)
    winograd_fma_table(times, flops)


def winograd_table(times, levels):
    """The Winograd drivers (SSE2 code at every level) next to oneDNN's direct
    and Winograd convolution at the level; GFLOP/s from the direct count."""
    kinds = [k[0] for k in times if k[0].startswith("Conv3x3_F")]
    kinds = sorted(set(kinds), key=kinds.index)
    if not kinds:
        return
    print()
    print("| Winograd 3x3 64->64 | shape | level | ours GFLOP/s | oneDNN direct GFLOP/s "
          "| oneDNN winograd GFLOP/s | direct / ours | winograd / ours |")
    print("|---|---|---|---|---|---|---|---|")
    for kind in kinds:
        for shape in sorted({k[1] for k in times if k[0] == kind}):
            c, h, w = (int(x) for x in shape.split("x"))
            flop = 2.0 * c * c * 9 * h * w
            for lv in levels:
                ours = times.get((kind, shape, lv, "ours"))
                direct = times.get((kind, shape, lv, "reference"))
                wino = times.get((kind, shape, lv, "winograd"))
                if not ours:
                    continue
                rate = lambda ns: "%.1f" % (flop / ns) if ns else "-"
                ratio = lambda ns: "%.2f" % (ns / ours) if ns else "-"
                print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    kind, shape, lv, rate(ours), rate(direct), rate(wino), ratio(direct),
                    ratio(wino)))


def winograd_fma_table(times, flops):
    """The FMA class's Winograd path (one kind per row) next to oneDNN's
    convolution of its own choice at AVX2; GFLOP/s from the direct count,
    our share of the fma level's peak and our FLOP per cycle (the peak being
    32 FLOP a cycle)."""
    rows = sorted({k[1] for k in times if k[0] == "Convolution" and k[2] == "fma"
                   and k[1].startswith("winograd_")})
    if not rows:
        return
    print()
    print("| Winograd, fma level | ours GFLOP/s | oneDNN GFLOP/s | oneDNN / ours "
          "| share of peak | FLOP/cycle |")
    print("|---|---|---|---|---|---|")
    peak = PEAK_GFLOPS["fma"]
    for shape in rows:
        ours = times.get(("Convolution", shape, "fma", "ours"))
        ref = times.get(("Convolution", shape, "fma", "reference"))
        flop = flops.get(("Convolution", shape))
        if not ours or not flop:
            continue
        rate = flop / ours
        print("| %s | %.1f | %s | %s | %.2f | %.1f |" % (
            shape, rate, "%.1f" % (flop / ref) if ref else "-",
            "%.2f" % (ref / ours) if ref else "-", rate / peak, rate / peak * 32))


def absolute_table(times, layers, shapes, levels):
    """Layers without a reference (Proposal): our time in microseconds."""
    rows = []
    for layer in layers:
        for shape in shapes:
            if any(times.get((layer, shape, lv, "reference")) for lv in levels):
                continue
            cells = [times.get((layer, shape, lv, "ours")) for lv in levels]
            if any(cells):
                rows.append("| %s | %s | %s |" % (layer, shape, " | ".join(
                    "%.1f" % (ns / 1000.0) if ns else "-" for ns in cells)))
    if rows:
        print()
        print("| layer (no reference), us | shape | " + " | ".join(levels) + " |")
        print("|---|---|" + "---|" * len(levels))
        print("\n".join(rows))


def gemm_table(times, levels):
    shapes = [k[1] for k in times if k[0] == "Gemm"]
    shapes = sorted(set(shapes), key=shapes.index)
    if not shapes:
        return
    print()
    print("| Gemm M x N x K | level | ours GFLOP/s | oneDNN GFLOP/s | OpenBLAS GFLOP/s "
          "| oneDNN / ours | OpenBLAS / ours | share of peak |")
    print("|---|---|---|---|---|---|---|---|")
    for shape in shapes:
        m, n, k = (int(x) for x in shape.split("_")[0].split("x"))
        flop = 2.0 * m * n * k
        for lv in levels:
            ours = times.get(("Gemm", shape, lv, "ours"))
            dnnl = times.get(("Gemm", shape, lv, "reference"))
            blas = times.get(("Gemm", shape, lv, "openblas"))
            if not ours:
                continue
            rate = lambda ns: "%.1f" % (flop / ns) if ns else "-"
            ratio = lambda ns: "%.2f" % (ns / ours) if ns else "-"
            peak = PEAK_GFLOPS.get(lv)
            share = "%.0f %%" % (100.0 * flop / ours / peak) if peak else "-"
            print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                shape, lv, rate(ours), rate(dnnl), rate(blas), ratio(dnnl), ratio(blas), share))


def inner_product_table(times, levels):
    """InnerProduct per shape and weight kind: GFLOP/s, the ratio to oneDNN,
    the share of the peak measured in the same run (a fused multiply-add
    loop, AVX-512 only) and, at batch 1, the memcpy time of the weight bytes
    over ours (at least 0.7 means the weights stream at 70 % of memcpy's
    bandwidth or better)."""
    shapes = [k[1] for k in times if k[0] == "InnerProduct" and k[3] == "ours"]
    shapes = sorted(set(shapes), key=shapes.index)
    if not shapes:
        return
    print()
    print("| InnerProduct | level | ours GFLOP/s | oneDNN GFLOP/s | oneDNN / ours "
          "| share of peak | memcpy / ours |")
    print("|---|---|---|---|---|---|---|")
    for shape in shapes:
        batch, n, k = shape.split("_")[0], *shape.split("_")[1].split("x")
        flop = 2.0 * int(batch[1:]) * int(n) * int(k)
        for lv in levels:
            ours = times.get(("InnerProduct", shape, lv, "ours"))
            if not ours:
                continue
            dnnl = times.get(("InnerProduct", shape, lv, "reference"))
            peak = times.get(("InnerProduct", "fma_loop", lv, "peak"))
            copy = times.get(("InnerProduct", shape, lv, "memcpy"))
            # The loop does 2 x 16 x 16 x 65536 FLOP.
            share = "%.0f %%" % (100.0 * (flop / ours) / (2.0 * 16 * 16 * 65536 / peak)) \
                if peak else "-"
            print("| %s | %s | %.1f | %s | %s | %s | %s |" % (
                shape, lv, flop / ours, "%.1f" % (flop / dnnl) if dnnl else "-",
                "%.2f" % (dnnl / ours) if dnnl else "-", share,
                "%.2f" % (copy / ours) if copy else "-"))


if __name__ == "__main__":
    main()
