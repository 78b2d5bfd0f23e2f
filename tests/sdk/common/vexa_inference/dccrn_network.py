"""A small network with the DCCRN noise filter's blob contract, built with
PyTorch, its files written with vexa_export, and its PyTorch forward.

  dccrn_network.py write FOLDER
      FOLDER receives "net.param.txt" and "net.bin.raw" (plain: the caller
      enciphers them, the weight blob without the stored files' prefix).
  dccrn_network.py run FOLDER < cases
      Standard input: the number of cases, then per case WEAK, GAIN_COUNT,
      T, T far-field thresholds (the SetFarFieldThreshold calls before the
      first frame) and N, and per frame the 257 power values the filter was
      given, the 72 features it fed the network and the 72 band gains the
      network answered it. FOLDER/expected<case>.f32 receives, per frame, as
      little-endian float32: the nine outputs (blobs 15, 22, 29, 44, 50, 58,
      67, 77, 78 in that order, channel after channel) of the PyTorch forward
      on those features with its own states fed back, the 72 features numpy
      computes from the power values, the GAIN_COUNT gains the filter must
      answer over the network's band gains (power law, or the weak-suppress
      floor when WEAK is 1; far-field damping when a threshold is on) and
      the noise and speech levels it reports after the frame
      (dccrn_filter_reference.py).
  dccrn_network.py bench < frames
      Standard input: the number of frames, then per frame the 72 features
      the filter fed. Prints the CPU microseconds per frame of the PyTorch
      forward over them on one thread, states and history fed back, eagerly
      and then traced (torch.jit.trace): the median of five passes after a
      warm-up pass.

The graph, on blobs numbered in the order the layers make them (the filter
binds inputs 0..9 and reads outputs by these numbers):
  inputs: 0 features 72, 1 history 72x2, 2..9 the recurrent states
  every state: new = tanh(step(state) + drive(features)) where step is a
    1x1 convolution (a 1x1 depthwise one for the larger states, an inner
    product and a reshape for the 144x2 state) and drive an inner product of
    the features reshaped to the state's shape (none for the first and the
    fifth), and the sixth adds the fifth's previous value; filler scalings
    put each new state at the blob number the filter reads it from
  band gains (78): sigmoid(inner products of features, history and the new
    first state, summed).
Run with /usr/bin/python3.
"""
import os
import sys
import warnings

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "support"))
import vexa_export as vx  # noqa: E402
from dccrn_filter_reference import BANDS, DccrnFilter  # noqa: E402

# (c, h, w) of inputs 2..9 and the blob each new state must land on.
STATES = [((24, 1, 72), 15), ((24, 1, 36), 22), ((48, 1, 18), 29), ((1, 2, 144), 44),
          ((96, 1, 18), 50), ((96, 1, 18), 58), ((48, 1, 36), 67), ((24, 2, 72), 77)]
GAINS_BLOB = 78


class Graph(vx.TracedGraph):
    """Torch values with the layers that compute them: each op returns its
    top blobs as (name, value), and appends its layer when `layers` is a
    list. Blob numbers follow the order of the ops."""

    def input(self, value, hint):
        return self.emit("Input", [], [value], hint)[0]

    def split(self, blob):
        return self.emit("Split", [blob], [blob[1], blob[1]])

    def conv1x1(self, blob, weight, bias, depthwise):
        c = bias.numel()
        value = F.conv2d(blob[1][None], weight, bias, groups=c if depthwise else 1)[0]
        params = {0: c, 1: 1, 5: 1, 6: weight.numel()}
        if depthwise:
            params[7] = c
        return self.emit("ConvolutionDepthWise" if depthwise else "Convolution", [blob], [value],
                         params, [(weight.numpy(), "float32"), (bias.numpy(), "raw")])[0]

    def inner_product(self, blob, weight, bias):
        value = F.linear(blob[1].reshape(-1), weight, bias)
        return self.emit("InnerProduct", [blob], [value],
                         {0: bias.numel(), 1: 1, 2: weight.numel()},
                         [(weight.numpy(), "float32"), (bias.numpy(), "raw")])[0]

    def reshape(self, blob, shape):
        c, h, w = shape
        params = {0: w, 1: h} if c == 1 else {0: w, 1: h, 2: c}
        return self.emit("Reshape", [blob], [blob[1].reshape(shape if c > 1 else (h, w))],
                         params)[0]

    def add(self, a, b):
        return self.emit("BinaryOp", [a, b], [a[1] + b[1]], {0: 0})[0]

    def scale(self, blob):
        # By 1 + 1/64, exact in float32: these only move blob numbers.
        return self.emit("BinaryOp", [blob], [blob[1] * 1.015625], {0: 2, 1: 1, 2: 1.015625})[0]

    def unary(self, kind, blob, function):
        return self.emit(kind, [blob], [function(blob[1])])[0]


def make_weights(seed):
    g = torch.Generator().manual_seed(seed)

    def u(*shape, scale=1.0):
        return ((torch.rand(*shape, generator=g) * 2 - 1) * scale).float()

    w = {}
    for i, ((c, h, wd), _) in enumerate(STATES):
        n = c * h * wd
        if c == 1:
            w["step%d" % i] = (u(n, n, scale=1.0 / np.sqrt(n)), u(n, scale=0.1))
        elif c <= 24:
            w["step%d" % i] = (u(c, c, 1, 1, scale=1.0 / np.sqrt(c)), u(c, scale=0.1))
        else:
            w["step%d" % i] = (u(c, 1, 1, 1), u(c, scale=0.1))
        w["drive%d" % i] = (u(n, BANDS, scale=0.2 / np.sqrt(BANDS)), u(n, scale=0.1))
    w["gf"] = (u(BANDS, BANDS, scale=1.0 / np.sqrt(BANDS)), u(BANDS, scale=0.1))
    w["gh"] = (u(BANDS, 2 * BANDS, scale=1.0 / np.sqrt(2 * BANDS)), u(BANDS, scale=0.1))
    w["gs"] = (u(BANDS, 288, scale=1.0 / np.sqrt(288)), u(BANDS, scale=0.1))
    return w


def forward(w, features, history, states, layers=None):
    """One frame: features (72,), history (2, 72), states as STATES shapes
    them (without the channel axis where c is 1); returns the new states and
    the band gains. Appends the layers to `layers` when given. The order of
    the ops below is what puts each output on its blob number."""
    g = Graph(layers)
    feats = g.input(features, {0: BANDS})
    hist = g.input(history, {0: BANDS, 1: 2})
    inputs = []
    for (c, h, wd), _ in STATES:
        inputs.append(g.input(states[len(inputs)], {0: wd, 1: h} if c == 1 else
                              {0: wd, 1: h, 2: c}))

    def step(i):
        (c, h, wd), _ = STATES[i]
        sw, sb = w["step%d" % i]
        if c == 1:
            return g.reshape(g.inner_product(inputs[i], sw, sb), (c, h, wd))
        return g.conv1x1(inputs[i], sw, sb, depthwise=c > 24)

    def drive(i, blob):
        dw, db = w["drive%d" % i]
        return g.reshape(g.inner_product(blob, dw, db), STATES[i][0])

    def driven_state(i, rest, fillers=0):
        use, rest = g.split(rest)
        total = g.add(step(i), drive(i, use))
        for _ in range(fillers):
            total = g.scale(total)
        return g.unary("TanH", total, torch.tanh), rest

    def tanh(blob):
        return g.unary("TanH", blob, torch.tanh)

    rest = feats
    new = [None] * 8
    new[0] = tanh(g.scale(g.scale(g.scale(g.scale(step(0))))))
    new[1], rest = driven_state(1, rest)
    new[2], rest = driven_state(2, rest)
    # State 3 goes to the gains too; the history's share of them fills.
    use, rest = g.split(rest)
    total = g.add(step(3), drive(3, use))
    gains_history = g.inner_product(hist, *w["gh"])
    for _ in range(5):
        total = g.scale(total)
    new[3], state_for_gains = g.split(tanh(total))
    # The fifth state's previous value goes into the sixth's new one: the
    # filter extracts output 50 before the runtime computes output 58, so
    # this reads input 6 after the filter has stored the new value.
    inputs[4], previous_fifth = g.split(inputs[4])
    t = step(4)
    gains_state = g.inner_product(state_for_gains, *w["gs"])
    new[4] = tanh(t)
    use, rest = g.split(rest)
    new[5] = tanh(g.add(g.add(step(5), drive(5, use)), previous_fifth))
    new[6], rest = driven_state(6, rest, fillers=2)
    use, rest = g.split(rest)
    gains_sum = g.add(g.add(g.inner_product(rest, *w["gf"]), gains_history), gains_state)
    new[7] = tanh(g.add(step(7), drive(7, use)))
    band = g.unary("Sigmoid", gains_sum, torch.sigmoid)
    for (_, target), blob in zip(STATES, new):
        assert blob[0] == "b%d" % target, (blob[0], target)
    assert band[0] == "b%d" % GAINS_BLOB, band[0]
    return [b[1] for b in new], band[1]


def zero_inputs():
    return (torch.zeros(BANDS), torch.zeros(2, BANDS),
            [torch.zeros(*(shape if shape[0] > 1 else shape[1:])) for shape, _ in STATES])


def write(folder):
    layers = []
    features, history, states = zero_inputs()
    forward(make_weights(66), features, history, states, layers)
    with open(os.path.join(folder, "net.param.txt"), "w") as f:
        f.write(vx.param_text(layers))
    with open(os.path.join(folder, "net.bin.raw"), "wb") as f:
        f.write(vx.weight_blob(layers))


def run(folder):
    values = sys.stdin.read().split()
    w = make_weights(66)
    pos = 1
    for case in range(int(values[0])):
        weak, count, T = (int(v) for v in values[pos:pos + 3])
        thresholds = [float(v) for v in values[pos + 3:pos + 3 + T]]
        frames = int(values[pos + 3 + T])
        pos += 4 + T
        dccrn = DccrnFilter(weak, count, thresholds)
        size = frames * (257 + 2 * BANDS)
        data = np.array(values[pos:pos + size], dtype=np.float64).reshape(frames, -1)
        pos += size
        _, history, states = zero_inputs()
        out = []
        with torch.no_grad():
            for row in data:
                features = torch.tensor(row[257:257 + BANDS], dtype=torch.float32)
                states, band = forward(w, features, history, states)
                history = torch.stack([history[1], features])
                out += [value.reshape(-1).numpy() for value in states + [band]]
                out.append(dccrn.features(row[:257]))
                gains, noise_level, speech_level = dccrn.gains(row[:257], row[257 + BANDS:])
                out.append(np.array(gains + [noise_level, speech_level]))
        with open(os.path.join(folder, "expected%d.f32" % case), "wb") as f:
            f.write(np.concatenate(out).astype("<f4").tobytes())


def bench():
    from df2_networks import print_pass_times
    torch.set_num_threads(1)
    values = sys.stdin.read().split()
    data = np.array(values[1:], dtype=np.float32).reshape(int(values[0]), BANDS)
    runs = [(torch.tensor(row),) for row in data]
    w = make_weights(66)

    def step(features, history, *states):
        new, band = forward(w, features, history, list(states))
        return (torch.stack([history[1], features]), band, *new)

    _, history, states = zero_inputs()
    # The weights the graph writes out become constants of the trace, as
    # they should: its warnings about them say nothing here.
    warnings.simplefilter("ignore", torch.jit.TracerWarning)
    with torch.no_grad():
        step(runs[0][0], history, *states)  # anything built once stays out of the trace
        traced = torch.jit.trace(step, (runs[0][0], history, *states), check_trace=False)
    print_pass_times([step, traced], runs, [history] + states,
                     lambda result: [result[0]] + list(result[2:]))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    elif sys.argv[1] == "bench":
        bench()
    else:
        run(sys.argv[2])
