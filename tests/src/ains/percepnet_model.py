#!/usr/bin/python3
"""Writes a Pellan model of the percepnet filter's shape: 70 features in,
34 band gains and 34 pitch-filter strengths out, each from a linear layer
whose weights are zero, so that the outputs are set by the biases alone.

    percepnet_model.py <path> <gain bias> <strength bias> [<outputs per head>]

A gain bias of 20 gives gains of exactly 1 (sigmoid), 0 gives 0.5; a
strength bias of -1 gives strengths of exactly 0 (relu). Heads of fewer
than 34 outputs make a model the filter must refuse to use.

    percepnet_model.py <path> random

writes a network of a realistic size instead (conv1d 70 -> 128, two GRUs of
256, two linear heads with sigmoid) with small seeded random float weights,
for timing.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "third_party", "pellan"))
import pellan_model as pm  # noqa: E402


def constant_linear(n_in, n_out, bias, activations):
    weights = np.zeros(n_in * n_out, dtype="<f4")
    biases = np.full(n_out, bias, dtype="<f4")
    return pm.Layer(pm.LINEAR, [-1], activations, [n_in, n_out],
                    [(weights.tobytes(), weights.astype(np.float64)),
                     (biases.tobytes(), biases.astype(np.float64))])


def random_layers():
    rng = np.random.default_rng(20261214)
    return [pm.conv1d(rng, 5, [-1], 70, 128, 3, [pm.TANH]),
            pm.gru(rng, 5, [0], 128, 256, 1, [pm.TANH]),
            pm.gru(rng, 5, [1], 256, 256, 1, [pm.TANH]),
            pm.linear(rng, 5, [2], 256, 34, [pm.SIGMOID]),
            pm.linear(rng, 5, [2], 256, 34, [pm.SIGMOID])]


def main():
    path = sys.argv[1]
    if sys.argv[2:] == ["random"]:
        layers, outputs = random_layers(), [3, 4]
    else:
        gain_bias, strength_bias = float(sys.argv[2]), float(sys.argv[3])
        size = int(sys.argv[4]) if len(sys.argv) > 4 else 34
        layers = [constant_linear(70, size, gain_bias, [pm.SIGMOID]),
                  constant_linear(70, size, strength_bias, [pm.RELU])]
        outputs = [0, 1]
    with open(path, "wb") as f:
        f.write(pm.model_bytes(5, outputs, layers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
