#!/usr/bin/python3
"""Whole networks on the runtime next to ONNX Runtime and PyTorch: each
network is built once with random weights, written in our format
(tests/support/vexa_export.py; batch norms and activations folded into the
convolutions before them, as ONNX Runtime folds them at load, unless
--unfolded) and as ONNX (torch.onnx.export), then timed
per forward by bench/nn_network_bench (at each instruction-set cap), by
bench/nn_networks_onnxruntime.js (npm onnxruntime-node, graph optimisation
on) and by PyTorch in this process, all with the same thread count, each
pinned to the cores this script may use. Prints a Markdown table: the
medians in ms, ONNX Runtime time / ours and PyTorch time / ours (above 1
ours is faster) per cap, the geometric mean of ONNX Runtime / ours per cap,
and our output's largest difference from PyTorch's next to PyTorch's
largest output (a wrong export shows there).

ONNX Runtime picks its kernels from the processor's features and has no cap
of its own. With the fma cap in --caps it also runs with AVX-512 and AMX
hidden from it (bench/peer_isa_cap.cc, built next to nn_network_bench): the
table adds that time and the ratio of the two engines at the same level. On
a processor without CPUID faulting those columns are left out.

    taskset -c 5 bench/nn_networks_peers.py build-plain/bench/nn_network_bench
        [--threads 4] [--caps avx512,fma] [--networks resnet18,...] [--runs 30]
        [--rounds 3] [--unfolded]

onnxruntime-node (a fixed version) is installed on first use into
<build>/bench-node (npm, --ignore-scripts: its CPU build ships inside the
package). Our runtime runs its layers on the calling thread, so its column
at --threads 4 times one thread.
"""
import argparse
import contextlib
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

# PyTorch's OpenMP threads wait passively between parallel regions (read
# when torch loads): with the default spinning waits, 4 threads ran
# mobilenet_v3_small 25 times slower than one on the 8-core build machine.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn as nn  # noqa: E402
import torchvision  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import vexa_export as vx  # noqa: E402


# ---------------------------------------------------------------- networks

@contextlib.contextmanager
def traceable_shuffle():
    """torchvision's shufflenet unpacks a chunk into two names and shuffles
    channels by reshapes of the traced size, neither of which the tracer can
    follow. The same block, its chunk indexed and its shuffle as the one call
    torch.channel_shuffle (the same permutation), while our export runs."""
    from torchvision.models.shufflenetv2 import InvertedResidual

    def forward(self, x):
        if self.stride == 1:
            parts = x.chunk(2, dim=1)
            out = torch.cat((parts[0], self.branch2(parts[1])), dim=1)
        else:
            out = torch.cat((self.branch1(x), self.branch2(x)), dim=1)
        return torch.channel_shuffle(out, 2)

    original = InvertedResidual.forward
    InvertedResidual.forward = forward
    try:
        yield
    finally:
        InvertedResidual.forward = original


def torchvision_network(name):
    def build():
        return getattr(torchvision.models, name)(), {"x": torch.randn(1, 3, 224, 224)}
    return build


class Encoder(nn.Module):
    """Two post-norm transformer encoder layers, d 256, 4 heads, a
    feed-forward width of 4·d."""

    def __init__(self):
        super().__init__()
        self.encoder = nn.TransformerEncoder(
            nn.TransformerEncoderLayer(256, 4, dim_feedforward=1024, batch_first=True), 2)

    def forward(self, x):
        return self.encoder(x)


class Lstm(nn.Module):
    """Two stacked LSTM layers, 80 inputs to 256 hidden."""

    def __init__(self):
        super().__init__()
        self.lstm = nn.LSTM(80, 256, 2, batch_first=True)

    def forward(self, x):
        return self.lstm(x)[0]


class Crnn(nn.Module):
    """An audio CRNN: three blocks of 3x3 convolution, batch norm, ReLU and
    a pooling of the frequency axis by 2 over an 80-band spectrogram, then
    the 64·10 features per frame through a bidirectional GRU of 128."""

    def __init__(self):
        super().__init__()
        blocks = []
        for c_in, c_out in ((1, 32), (32, 64), (64, 64)):
            blocks += [nn.Conv2d(c_in, c_out, 3, padding=1), nn.BatchNorm2d(c_out), nn.ReLU(),
                       nn.MaxPool2d((2, 1))]
        self.blocks = nn.Sequential(*blocks)
        self.gru = nn.GRU(640, 128, batch_first=True, bidirectional=True)

    def forward(self, x):
        frames = torch.flatten(self.blocks(x), 1, 2).transpose(1, 2)
        return self.gru(frames)[0]


NETWORKS = {name: torchvision_network(name) for name in
            ["resnet18", "mobilenet_v2", "mobilenet_v3_small", "shufflenet_v2_x1_0",
             "squeezenet1_1"]}
NETWORKS["transformer_encoder"] = lambda: (Encoder(), {"x": torch.randn(1, 64, 256)})
NETWORKS["lstm"] = lambda: (Lstm(), {"x": torch.randn(1, 100, 80)})
NETWORKS["crnn"] = lambda: (Crnn(), {"x": torch.randn(1, 1, 80, 200)})


def randomise_statistics(module):
    """Random running statistics for every batch norm: the default ones
    (mean 0, variance 1) would leave a folding step with nothing to do."""
    with torch.no_grad():
        for m in module.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.running_mean.uniform_(-0.1, 0.1)
                m.running_var.uniform_(0.5, 1.5)


# ---------------------------------------------------------------- engines

def median_ms(fn, warmup, runs):
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


# The peer's version is fixed, so that tables of different days compare.
ONNXRUNTIME_NODE = "1.31.1"


def ensure_onnxruntime(build_dir):
    folder = os.path.join(build_dir, "bench-node")
    package = os.path.join(folder, "node_modules", "onnxruntime-node")
    manifest = os.path.join(package, "package.json")
    version = None
    if os.path.isfile(manifest):
        with open(manifest) as f:
            version = json.load(f)["version"]
    if version != ONNXRUNTIME_NODE:
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["npm", "install", "--ignore-scripts", "--no-audit", "--no-fund",
                        "--silent", "--prefix", folder,
                        "onnxruntime-node@" + ONNXRUNTIME_NODE], check=True)
    return package, ONNXRUNTIME_NODE


def ours_dims(shape):
    """Our blob dims (w first) of a torch shape with a leading batch of 1."""
    return ",".join(str(v) for v in list(shape[1:])[::-1])


def run_ours(bench, folder, net, output, cap, threads, warmup, runs):
    env = dict(os.environ, MIRAVA_VEXA_ISA_CAP=cap)
    written = os.path.join(folder, "ours_%s.f32" % cap)
    command = [bench, os.path.join(folder, "net.param"), os.path.join(folder, "net.bin"),
               "--output", output, "--write-output", written, "--threads", str(threads),
               "--warmup", str(warmup), "--runs", str(runs)]
    for name, tensor in net.items():
        command += ["--input", "%s=%s:%s" % (name, os.path.join(folder, name + ".f32"),
                                            ours_dims(tensor.shape))]
    result = subprocess.run(command, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("ours at %s: %s" % (cap, result.stderr.strip()[-500:]))
    fields = dict(item.split("=") for item in result.stdout.split())
    return float(fields["median_ms"]), fields["isa"], np.fromfile(written, dtype="<f4")


def peer_cap_library(bench):
    """The preload library that hides features above a cap, or None where
    the processor cannot make CPUID fault."""
    with open("/proc/cpuinfo") as f:
        if "cpuid_fault" not in f.read().split():
            return None
    library = os.path.join(os.path.dirname(os.path.abspath(bench)), "libmirava_peer_isa_cap.so")
    if not os.path.isfile(library):
        raise RuntimeError("%s is missing: build the target mirava_peer_isa_cap" % library)
    return library


def run_onnxruntime(package, folder, inputs, threads, warmup, runs, cap=None, library=None):
    command = ["node", os.path.join(HERE, "nn_networks_onnxruntime.js"), package,
               os.path.join(folder, "net.onnx"), str(threads), str(warmup), str(runs)]
    for name, tensor in inputs.items():
        command.append("%s=%s:%s" % (name, os.path.join(folder, name + ".f32"),
                                     ",".join(str(v) for v in tensor.shape)))
    env = None
    if cap is not None:
        env = dict(os.environ, MIRAVA_PEER_ISA_CAP=cap, LD_PRELOAD=library)
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise RuntimeError("ONNX Runtime: " + result.stderr.strip()[-500:])
    return json.loads(result.stdout)["median_ms"]


# ---------------------------------------------------------------- table

def measure(name, args, package):
    torch.manual_seed(0)
    module, inputs = NETWORKS[name]()
    module.eval()
    randomise_statistics(module)
    with tempfile.TemporaryDirectory(prefix="nn_networks_") as folder:
        with traceable_shuffle():
            text, weights, outputs = vx.export_module(module, inputs, fold=not args.unfolded)
        with open(os.path.join(folder, "net.param"), "w") as f:
            f.write(text)
        with open(os.path.join(folder, "net.bin"), "wb") as f:
            f.write(weights)
        for key, tensor in inputs.items():
            tensor.numpy().astype("<f4").tofile(os.path.join(folder, key + ".f32"))
        torch.onnx.export(module, tuple(inputs.values()), os.path.join(folder, "net.onnx"),
                          input_names=list(inputs), opset_version=13)
        with torch.no_grad():
            expected = module(*inputs.values())
            if isinstance(expected, (tuple, list)):
                expected = expected[0]
            expected = expected.numpy().reshape(-1)
            row = {"network": name, "diff": {}, "scale": float(np.abs(expected).max())}
            # The engines take turns, round by round, so that a neighbour's
            # load on the machine falls on all of them alike; each cell is
            # the median of the rounds' medians.
            times = {cap: [] for cap in args.caps}
            times.update(ort=[], torch=[])
            times.update({"ort_" + cap: [] for cap in args.peer_caps})
            for _ in range(args.rounds):
                for cap in args.caps:
                    ms, isa, got = run_ours(args.bench, folder, inputs, outputs[0], cap,
                                            args.threads, args.warmup, args.runs)
                    times[cap].append(ms if isa == cap else None)
                    row["diff"][cap] = float(np.abs(got - expected).max()) \
                        if got.size == expected.size else float("nan")
                times["ort"].append(run_onnxruntime(package, folder, inputs, args.threads,
                                                    args.warmup, args.runs))
                for cap in args.peer_caps:
                    times["ort_" + cap].append(run_onnxruntime(
                        package, folder, inputs, args.threads, args.warmup, args.runs, cap,
                        args.peer_library))
                times["torch"].append(median_ms(lambda: module(*inputs.values()), args.warmup,
                                                args.runs))
            row["ours"] = {cap: None if None in times[cap] else statistics.median(times[cap])
                           for cap in args.caps}
            row["ort"] = statistics.median(times["ort"])
            row["ort_at"] = {cap: statistics.median(times["ort_" + cap])
                             for cap in args.peer_caps}
            row["torch"] = statistics.median(times["torch"])
    return row


def ratio(peer, ours):
    return "%.2f" % (peer / ours) if ours else "-"


def print_table(rows, caps, peer_caps, threads, version):
    print("%d thread%s, ONNX Runtime %s (onnxruntime-node), PyTorch %s; ratios: peer time / "
          "ours (above 1 ours is faster)\n" % (threads, "" if threads == 1 else "s", version,
                                               torch.__version__))
    head = ["network"] + ["ours %s (ms)" % c for c in caps] + ["ONNX Runtime (ms)"]
    head += ["ONNX Runtime at %s (ms)" % c for c in peer_caps] + ["PyTorch (ms)"]
    head += ["ORT/ours %s" % c for c in caps]
    head += ["ORT at %s/ours %s" % (c, c) for c in peer_caps]
    head += ["torch/ours %s" % c for c in caps]
    head += ["max abs diff %s" % c for c in caps] + ["max abs out"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        cells = [r["network"]] + ["%.2f" % r["ours"][c] if r["ours"][c] else "-" for c in caps]
        cells += ["%.2f" % r["ort"]] + ["%.2f" % r["ort_at"][c] for c in peer_caps]
        cells += ["%.2f" % r["torch"]]
        cells += [ratio(r["ort"], r["ours"][c]) for c in caps]
        cells += [ratio(r["ort_at"][c], r["ours"][c]) for c in peer_caps]
        cells += [ratio(r["torch"], r["ours"][c]) for c in caps]
        cells += ["%.1e" % r["diff"][c] for c in caps] + ["%.1e" % r["scale"]]
        print("| " + " | ".join(cells) + " |")
    for c in caps:
        logs = [math.log(r["ort"] / r["ours"][c]) for r in rows if r["ours"][c]]
        if logs:
            print("\ngeometric mean of ORT/ours at %s: %.2f (%d networks)" %
                  (c, math.exp(sum(logs) / len(logs)), len(logs)))
    for c in peer_caps:
        logs = [math.log(r["ort_at"][c] / r["ours"][c]) for r in rows if r["ours"][c]]
        if logs:
            print("\ngeometric mean of ORT at %s/ours at %s: %.2f (%d networks)" %
                  (c, c, math.exp(sum(logs) / len(logs)), len(logs)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bench", help="nn_network_bench of a build without sanitizers")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--caps", default="avx512,fma")
    parser.add_argument("--networks", default=",".join(NETWORKS))
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--unfolded", action="store_true",
                        help="export batch norms and activations as layers of their own")
    args = parser.parse_args()
    args.caps = args.caps.split(",")
    args.peer_library = peer_cap_library(args.bench)
    # The peer at each cap below the processor's best; avx512 is its own
    # uncapped run (where the processor lacks AVX-512, so is fma).
    args.peer_caps = [c for c in args.caps if c == "fma"] if args.peer_library else []
    torch.set_num_threads(args.threads)
    package, version = ensure_onnxruntime(os.path.dirname(os.path.dirname(
        os.path.abspath(args.bench))))
    rows = []
    for name in args.networks.split(","):
        rows.append(measure(name, args, package))
        print("%s done" % name, file=sys.stderr, flush=True)
    print_table(rows, args.caps, args.peer_caps, args.threads, version)


if __name__ == "__main__":
    main()
