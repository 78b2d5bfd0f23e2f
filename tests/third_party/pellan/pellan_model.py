#!/usr/bin/python3
"""Writes Pellan model files and computes what the engine must answer.

    pellan_model.py cases <folder>
    pellan_model.py sigmoid

makes, for every case of CASES and every tensor type 1 to 5, the files
<folder>/<case>_t<type>.pellan (the model), .in (the input frames, float32)
and .out (the expected outputs of every frame, the output layers' values one
after the other, float64), and prints one line per model:

    <name> <frames> <input size> <output size>...

Weights are random (seeded) and stored in the tensor type's format; the
reference runs on the values the engine keeps after decoding them, in double
precision with numpy, with the engine's table sigmoid.

"sigmoid" prints, for inputs of its own choosing (every table point of
both signs, the points halfway between, and seeded values up to 40 in
magnitude), "<input> <result>" as the hex bits of float32 values: the table
sigmoid worked one single-precision operation at a time, in the order the
formula writes them.
"""
import math
import os
import struct
import sys

import numpy as np

CONV1D, LINEAR, GRU = 1, 3, 6
SIGMOID, TANH, RELU, LEAKY_RELU = 1, 2, 3, 4
ELEMENT_SIZE = {1: 1, 2: 2, 3: 1, 4: 2, 5: 4}


def tanh_table():
    table = [round(math.tanh(0.04 * i), 6) for i in range(201)]
    table[70] = 0.992631
    table[170] = 0.999997
    for i in range(190, 201):
        table[i] = 1.0
    return np.array(table, dtype=np.float32).astype(np.float64)


TABLE = tanh_table()
STEP = float(np.float32(0.04))


def sigmoid(v):
    half = 0.5 * v
    a = np.abs(half)
    i = np.clip(np.floor(25.0 * a + 0.5), 0, 200).astype(int)
    d = a - STEP * i
    y = TABLE[i]
    t = y + (1.0 - y * y) * d * (1.0 - d * y)
    t = np.where(half < 0, -t, t)
    return 0.5 * t + 0.5


def sigmoid_f32(v):
    f = np.float32
    half = f(0.5) * v
    a = np.abs(half)
    i = np.clip(np.floor((f(25) * a + f(0.5)).astype(np.float64)), 0, 200).astype(int)
    d = a - f(0.04) * i.astype(np.float32)
    y = TABLE.astype(np.float32)[i]
    t = y + (f(1) - y * y) * d * (f(1) - d * y)
    t = np.where(half < 0, -t, t)
    return f(0.5) * t + f(0.5)


def print_sigmoid():
    points = np.float32(0.04) * np.arange(201, dtype=np.float32)
    halfway = points[:-1] + np.float32(0.02)
    rng = np.random.default_rng(112)
    spread = rng.uniform(-40.0, 40.0, 3000).astype(np.float32)
    v = np.concatenate([2 * points, -2 * points, 2 * halfway, -2 * halfway, spread])
    v = v.astype(np.float32)
    for x, y in zip(v.view(np.uint32), sigmoid_f32(v).astype(np.float32).view(np.uint32)):
        print("%08x %08x" % (x, y))


def activate(v, codes):
    for code in codes:
        if code == SIGMOID:
            v = sigmoid(v)
        elif code == TANH:
            v = np.tanh(v)
        elif code == RELU:
            v = np.where(v < 0, 0.0, v)
        elif code == LEAKY_RELU:
            v = np.where(v < 0, float(np.float32(0.01)) * v, v)
        else:
            raise ValueError(code)
    return v


def quantize(rng, count, tensor_type):
    """Random weights: (stored bytes, values the engine keeps as float64)."""
    if tensor_type in (1, 3):
        limit = 127 if tensor_type == 1 else 2
        q = rng.integers(-limit - (tensor_type == 1), limit + 1, count).astype(np.int8)
    elif tensor_type in (2, 4):
        limit = 32767 if tensor_type == 2 else 2
        q = rng.integers(-limit - (tensor_type == 2), limit + 1, count).astype(np.int16)
    else:
        f = rng.uniform(-0.6, 0.6, count).astype(np.float32)
        return f.astype("<f4").tobytes(), f.astype(np.float64)
    scale = {1: np.float32(1 / 255), 2: np.float32(1 / 65535)}.get(tensor_type, np.float32(1))
    values = (q.astype(np.float32) * scale).astype(np.float64)
    return q.astype(q.dtype.newbyteorder("<")).tobytes(), values


def i32(*values):
    return struct.pack("<%di" % len(values), *values)


class Layer:
    """One layer record: header fields, int32 parameters and weight arrays."""

    def __init__(self, kind, inputs, activations, params, arrays, reserve=b""):
        self.kind, self.inputs, self.activations = kind, inputs, activations
        self.params, self.arrays, self.reserve = params, arrays, reserve

    def data_block(self):
        block = i32(*self.params)
        for stored, _ in self.arrays:
            block += i32(len(stored)) + stored
        return block

    def record(self, index):
        block = self.data_block()
        return (i32(index, self.kind, len(self.inputs), *self.inputs, len(self.activations),
                    *self.activations, len(self.reserve)) + self.reserve + i32(len(block)) + block)


def conv1d(rng, t, inputs, c_in, c_out, k, activations):
    return Layer(CONV1D, inputs, activations, [c_in, c_out, k, 1, 0],
                 [quantize(rng, c_out * c_in * k, t), quantize(rng, c_out, t)])


def linear(rng, t, inputs, n_in, n_out, activations):
    return Layer(LINEAR, inputs, activations, [n_in, n_out],
                 [quantize(rng, n_in * n_out, t), quantize(rng, n_out, t)])


def gru(rng, t, inputs, n_in, h, recurrent_bias, activations):
    biases = (6 if recurrent_bias else 3) * h
    return Layer(GRU, inputs, activations, [n_in, h, recurrent_bias],
                 [quantize(rng, n_in * 3 * h, t), quantize(rng, h * 3 * h, t),
                  quantize(rng, biases, t)])


def model_bytes(tensor_type, outputs, layers, format_version=1, reserve=b""):
    header = (b"pellan" + b"test model".ljust(32, b"\0") + b"1.0.0".ljust(16, b"\0") +
              i32(format_version, len(reserve)) + reserve + i32(tensor_type, len(outputs), *outputs))
    return header + i32(len(layers)) + b"".join(l.record(i) for i, l in enumerate(layers))


class Reference:
    """The engine's arithmetic in double precision, with state across frames."""

    def __init__(self, layers, outputs):
        self.layers, self.outputs = layers, outputs
        self.state = [None] * len(layers)
        self.results = [None] * len(layers)

    def layer_input(self, layer, frame):
        if any(i < 0 for i in layer.inputs):
            return frame
        return np.concatenate([self.results[i] for i in layer.inputs])

    def step(self, frame):
        for p, layer in enumerate(self.layers):
            x = self.layer_input(layer, frame)
            values = [v for _, v in layer.arrays]
            if layer.kind == CONV1D:
                c_in, c_out, k = layer.params[:3]
                history = self.state[p] if self.state[p] is not None else np.zeros(c_in * (k - 1))
                window = np.concatenate([history, x[:c_in]])
                w = values[0].reshape(c_in * k, c_out)
                out = activate(values[1] + window @ w, layer.activations)
                self.state[p] = window[c_in:]
            elif layer.kind == LINEAR:
                n_in, n_out = layer.params
                out = activate(values[1] + x[:n_in] @ values[0].reshape(n_in, n_out),
                               layer.activations)
            else:
                n_in, h_size, flag = layer.params
                h = self.state[p] if self.state[p] is not None else np.zeros(h_size)
                w = values[0].reshape(n_in, 3 * h_size)
                r = values[1].reshape(h_size, 3 * h_size)
                b = values[2]
                gx, gh = x[:n_in] @ w, h @ r
                z_bias = b[0:h_size] + (b[3 * h_size:4 * h_size] if flag else 0)
                r_bias = b[h_size:2 * h_size] + (b[4 * h_size:5 * h_size] if flag else 0)
                z = sigmoid(z_bias + gx[:h_size] + gh[:h_size])
                reset = sigmoid(r_bias + gx[h_size:2 * h_size] + gh[h_size:2 * h_size])
                n = b[2 * h_size:3 * h_size]
                if flag:
                    n = n + (b[5 * h_size:] + gh[2 * h_size:]) * reset + gx[2 * h_size:]
                else:
                    n = n + gx[2 * h_size:] + (reset * h) @ r[:, 2 * h_size:]
                n = activate(n, layer.activations)
                out = z * h + (1 - z) * n
                self.state[p] = out
            self.results[p] = out
        return [self.results[i] for i in self.outputs]


def cases(rng, t):
    """name -> (input size, outputs, layers)."""
    return {
        # Odd output counts take the one-at-a-time path of the product.
        "conv1d": (6, [0], [conv1d(rng, t, [-1], 6, 7, 3, [TANH])]),
        # 16 and 4 outputs take the blocked paths.
        "linear": (9, [0, 1], [linear(rng, t, [-1], 9, 16, [RELU]),
                               linear(rng, t, [0], 16, 4, [LEAKY_RELU, SIGMOID])]),
        "gru": (5, [0], [gru(rng, t, [-1], 5, 7, 0, [TANH])]),
        "gru_recurrent_bias": (5, [0], [gru(rng, t, [-1], 5, 8, 1, [TANH])]),
        # A conv1d front, a GRU over it and a linear head over both,
        # delivered head first.
        "chain": (8, [2, 1], [conv1d(rng, t, [-1], 8, 12, 2, [RELU]),
                              gru(rng, t, [0], 12, 8, 1, [TANH]),
                              linear(rng, t, [0, 1], 20, 5, [SIGMOID])]),
    }


def make_cases(folder, frames=6):
    rng = np.random.default_rng(20261214)
    for t in range(1, 6):
        for name, (input_size, outputs, layers) in cases(rng, t).items():
            base = os.path.join(folder, "%s_t%d" % (name, t))
            with open(base + ".pellan", "wb") as f:
                f.write(model_bytes(t, outputs, layers))
            # Integer weights keep their size: smaller inputs keep the
            # activations out of saturation.
            spread = 0.3 if t in (3, 4) else 2.0
            inputs = rng.uniform(-spread, spread, (frames, input_size)).astype(np.float32)
            reference = Reference(layers, outputs)
            results = [reference.step(frame.astype(np.float64)) for frame in inputs]
            inputs.astype("<f4").tofile(base + ".in")
            np.concatenate([np.concatenate(r) for r in results]).astype("<f8").tofile(base + ".out")
            sizes = [len(v) for v in results[0]]
            print(os.path.basename(base), frames, input_size, *sizes)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "cases":
        make_cases(sys.argv[2])
        return 0
    if len(sys.argv) == 2 and sys.argv[1] == "sigmoid":
        print_sigmoid()
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
