"""ONNX Runtime as a peer of a PyTorch function: the function is exported
with torch.onnx.export (traced on the given inputs) and timed by
bench/nn_networks_onnxruntime.js (npm onnxruntime-node, graph optimisation
on, one thread) on those inputs: the median CPU time of the node process
over |runs| after a warm-up (one call's CPU time includes the binding's own
work on the JavaScript side).

The benches' PyTorch scripts call median_us() when MIRAVA_BENCH_NODE names
the folder that holds (or gets, on first use) the package, as
bench/nn_networks_peers.py installs it: <build>/bench-node.
"""
import json
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
# The same fixed version as the whole-network table.
ONNXRUNTIME_NODE = "1.31.1"


def enabled():
    return bool(os.environ.get("MIRAVA_BENCH_NODE"))


def ensure_package():
    folder = os.environ["MIRAVA_BENCH_NODE"]
    package = os.path.join(folder, "node_modules", "onnxruntime-node")
    manifest = os.path.join(package, "package.json")
    version = None
    if os.path.isfile(manifest):
        with open(manifest) as f:
            version = json.load(f)["version"]
    if version != ONNXRUNTIME_NODE:
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["npm", "install", "--ignore-scripts", "--no-audit", "--no-fund",
                        "--silent", "--prefix", folder, "onnxruntime-node@" + ONNXRUNTIME_NODE],
                       check=True, stdout=sys.stderr)
    return package


class _Wrapped(torch.nn.Module):
    def __init__(self, function):
        super().__init__()
        self.function = function

    def forward(self, *inputs):
        return self.function(*inputs)


def median_us(function, inputs, runs=200, warmup=20):
    """CPU microseconds per call of |function| (tensors in, a tensor or a
    tuple of tensors out) on ONNX Runtime, one thread; raises when the export or
    the run fails (the export's message names the op it could not map)."""
    package = ensure_package()
    with tempfile.TemporaryDirectory() as folder:
        model = os.path.join(folder, "net.onnx")
        names = ["in%d" % i for i in range(len(inputs))]
        with warnings.catch_warnings(), torch.no_grad():
            warnings.simplefilter("ignore")
            torch.onnx.export(_Wrapped(function), tuple(inputs), model, input_names=names,
                              opset_version=17)
        command = ["node", os.path.join(HERE, "nn_networks_onnxruntime.js"), package, model, "1",
                   str(warmup), str(runs)]
        for name, tensor in zip(names, inputs):
            path = os.path.join(folder, name + ".f32")
            tensor.detach().numpy().astype("<f4").tofile(path)
            dims = ",".join(str(v) for v in tensor.shape) if tensor.dim() else "1"
            command.append("%s=%s:%s" % (name, path, dims))
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError("ONNX Runtime: " + result.stderr.strip()[-500:])
        figures = json.loads(result.stdout)
        # CPU time where the bench gives it: the benches time ours and
        # PyTorch in CPU time too, steady on a busy core.
        return figures.get("median_cpu_ms", figures["median_ms"]) * 1e3


def print_median_us(function, inputs, runs=200):
    """Prints median_us() as the next figure of a bench script's output, or
    0 when the export or the run failed (the reason goes to stderr)."""
    try:
        print("%.3f" % median_us(function, inputs, runs))
    except Exception as error:  # the bench reports the missing peer
        print("ONNX Runtime peer failed: %s" % str(error).strip().splitlines()[-1][:300],
              file=sys.stderr)
        print("0")
    sys.stdout.flush()
