"""Small networks with the AI echo filters' blob contracts, built with
PyTorch, their files written with vexa_export, and their PyTorch forward.

  aiec_networks.py write FOLDER
      FOLDER receives NAME.param.txt and NAME.bin.raw for each network of
      NETWORKS (plain: the caller enciphers them, the weight blob without
      the stored files' prefix).
  aiec_networks.py run FOLDER < cases
      Standard input: the number of cases, then per case NAME, MODE, COUNT
      and N, and per frame the values the filter bound as the network's
      inputs (blobs 0 .. inputs-1; the grouped networks: blob 0 of the first
      stage), the four spectra (capture, far end, error, echo estimate; real
      then imaginary parts of 513 bins each) and the values of the
      network's OUTPUTS as the filter read them. FOLDER/expected<case>.f32
      receives, per frame, as little-endian float32: every blob the filter
      extracts, in blob order (a grouped network's group blobs nine rows
      long), of the PyTorch forward on the bound inputs with its own states
      fed back; the inputs numpy computes from the spectra; the gains the
      filter must answer over the network's outputs (max(COUNT, written)
      values) and its value.
  aiec_networks.py write-bench FOLDER
      As write, with the benchmark's sizes (use_bench_sizes).
  aiec_networks.py bench FOLDER NAME MODE COUNT < frames
      PyTorch's time per frame for NAME's benchmark network (see bench()).

The graph of every network: a context vector of CONTEXT values from the
inputs (an inner product of them all); each state s becomes tanh(step(s) +
drive), the step a KERNEL-wide convolution (depthwise from 96 channels), a
1-D one over a 2-D state's rows or an inner product over a single row, the
drive an inner product of the context giving one value per channel (per
row), broadcast by BinaryOp; the outputs squash inner products of the
context. The grouped networks run in three stages, as the filter does: the
first from the features (its first state steps alone, each passed value
squashes an inner product of a new state, the fifth of the fourth), a GRU
cell per frequency group from the group's 96 inputs and 128 states, the
third from the nine group outputs and the passed values, which drive its
states. Blob numbers are where the filter reads them: the layers are
placed in an order that puts each bound or extracted blob on its number,
unfed Input layers filling the rest.
Run with /usr/bin/python3.
"""
import os
import sys
import time

# One thread in torch's BLAS as well (set before it loads): the tests share a
# loaded machine, and the benchmark compares one thread with one core.
for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ[variable] = "1"

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "support"))
import vexa_export as vx  # noqa: E402
from aiec_filter_reference import (cmag, f32, gains_140, limited, masked, pcen,  # noqa: E402
                                  powerlaw, ratio, smooth, upper_step)

# The context's values and the width of the states' convolutions: small
# for the tests; use_bench_sizes() sets the benchmark's.
CONTEXT = 8
KERNEL = 1
# Seconds spent inside the layers' torch calls (the benchmark's figure: the
# graph's ops, without this script's bookkeeping between them).
OP_SECONDS = [0.0]


def use_bench_sizes():
    global CONTEXT, KERNEL
    CONTEXT, KERNEL = 256, 3


torch.set_num_threads(1)
GROUPS, GROUP_INPUTS, GROUP_STATE = 9, 96, 128
PASSED = 16
# Readers per Split layer; wider ones need more consecutive free numbers.
SPLIT_TOPS = 3


class Val:
    def __init__(self, op, index):
        self.op, self.index = op, index


class Op:
    def __init__(self, kind, bottoms, fn, params, weights, tops, at):
        self.kind, self.bottoms, self.fn = kind, list(bottoms), fn
        self.params, self.weights, self.at = params or {}, list(weights), at
        self.outs = [Val(self, i) for i in range(tops)]
        self.blob = None


class Net:
    """A graph of ops on torch values; `at` pins an op's first top to a blob
    number. place() orders the layers, forward() evaluates on demand."""

    def __init__(self, seed):
        self.ops = []
        self.g = torch.Generator().manual_seed(seed)

    def uniform(self, *shape, scale=1.0):
        return ((torch.rand(*shape, generator=self.g) * 2 - 1) * scale).float()

    def op(self, kind, bottoms, fn, params=None, weights=(), tops=1, at=None):
        o = Op(kind, bottoms, fn, params, weights, tops, at)
        self.ops.append(o)
        return o.outs if tops > 1 else o.outs[0]

    def input(self, shape, at):
        w, h, c = shape
        hint = {0: w, 1: h} if c == 0 else {0: w, 1: h, 2: c}
        return self.op("Input", [], None, hint, at=at)

    def inner_product(self, x, n, scale=1.0, fan_in=None, at=None, shift=0.0):
        weight = self.uniform(n, fan_in, scale=scale / np.sqrt(fan_in))
        bias = self.uniform(n, scale=0.1) + shift
        return self.op("InnerProduct", [x], lambda v: F.linear(v.reshape(-1), weight, bias),
                       {0: n, 1: 1, 2: weight.numel()},
                       [(weight.numpy(), "float32"), (bias.numpy(), "raw")], at=at)

    def reshape(self, x, shape):
        w, h, c = shape
        params = {0: w, 1: h} if c == 0 else {0: w, 1: h, 2: c}
        torch_shape = (h, w) if c == 0 else (c, h, w)
        return self.op("Reshape", [x], lambda v: v.reshape(torch_shape), params)

    def binary_add(self, a, b):
        return self.op("BinaryOp", [a, b], lambda u, v: u + v, {0: 0})

    def squash(self, kind, x, at=None):
        fn = torch.tanh if kind == "TanH" else torch.sigmoid
        return self.op(kind, [x], fn, at=at)

    def concat(self, values):
        return self.op("Concat", values, lambda *v: torch.cat(v, 0), {0: 0})

    def step(self, x, shape):
        """A state's own contribution, in its shape: a KERNEL-wide
        convolution padded to keep the shape, or an inner product."""
        w, h, c = shape
        k, p = KERNEL, KERNEL // 2
        if c == 0 and h == 1:
            return self.inner_product(x, w, 0.9, w)
        if c == 0:
            weight = self.uniform(h, h, k, scale=0.9 / np.sqrt(h * k))
            bias = self.uniform(h, scale=0.1)
            return self.op("Convolution1D", [x],
                           lambda v: F.conv1d(v[None], weight, bias, padding=p)[0],
                           {0: h, 1: k, 4: p, 15: p, 5: 1, 6: weight.numel()},
                           [(weight.numpy(), "float32"), (bias.numpy(), "raw")])
        pads = {1: k, 11: k, 4: p, 15: p, 14: p, 16: p, 5: 1}
        if c >= 96:
            weight, bias = self.uniform(c, 1, k, k, scale=0.9 / k), self.uniform(c, scale=0.1)
            return self.op("ConvolutionDepthWise", [x],
                           lambda v: F.conv2d(v[None], weight, bias, padding=p, groups=c)[0],
                           {0: c, 6: weight.numel(), 7: c, **pads},
                           [(weight.numpy(), "float32"), (bias.numpy(), "raw")])
        weight = self.uniform(c, c, k, k, scale=0.9 / np.sqrt(c * k * k))
        bias = self.uniform(c, scale=0.1)
        return self.op("Convolution", [x], lambda v: F.conv2d(v[None], weight, bias, padding=p)[0],
                       {0: c, 6: weight.numel(), **pads},
                       [(weight.numpy(), "float32"), (bias.numpy(), "raw")])

    def state(self, x, shape, source, fan_in, at):
        """tanh(step(x) + drive(source)) pinned to blob `at`; the drive is
        one value per channel (per row of a 2-D state), broadcast; without a
        source, tanh(step(x))."""
        w, h, c = shape
        if source is None:
            return self.squash("TanH", self.step(x, shape), at=at)
        if c == 0 and h == 1:
            drive = self.inner_product(source, w, 0.8, fan_in)
            total = self.binary_add(self.step(x, shape), drive)
        else:
            per = c if c > 0 else h
            drive = self.inner_product(source, per, 0.8, fan_in)
            lift = (lambda v: v[:, None, None]) if c > 0 else (lambda v: v[:, None])
            total = self.op("BinaryOp", [self.step(x, shape), drive], lambda u, v: u + lift(v),
                            {0: 0})
        return self.squash("TanH", total, at=at)

    def gru(self, x, h0, at):
        cell = torch.nn.GRUCell(GROUP_INPUTS, GROUP_STATE)
        with torch.no_grad():
            for p in cell.parameters():
                p.copy_(self.uniform(*p.shape, scale=1.0 / np.sqrt(GROUP_STATE)))
        cell.requires_grad_(False)  # constants of a trace, as the other weights
        b_ih, b_hh = cell.bias_ih.detach(), cell.bias_hh.detach()
        n = GROUP_STATE
        gate_bias = torch.cat([b_ih[:2 * n] + b_hh[:2 * n], b_ih[2 * n:], b_hh[2 * n:]])

        def fn(v, h):
            new = cell(v.reshape(1, -1), h.reshape(1, -1))[0].detach()
            return new, new

        weights = [(cell.weight_ih.detach().numpy(), "float32"),
                   (gate_bias.numpy(), "float32"),
                   (cell.weight_hh.detach().numpy(), "float32")]
        return self.op("GRU", [x, h0], fn, {0: n, 1: cell.weight_ih.numel(), 2: 0}, weights,
                       tops=2, at=at)

    # ----------------------------------------------------------- placement

    def deadlines(self):
        """Per op, the lowest pinned blob number that waits for it."""
        consumers = {id(o): [] for o in self.ops}
        for o in self.ops:
            for b in o.bottoms:
                consumers[id(b.op)].append(o)
        deadline = {}
        for o in reversed(self.ops):
            d = o.at if o.at is not None else 1 << 30
            for c in consumers[id(o)]:
                d = min(d, deadline[id(c)])
            deadline[id(o)] = d
        return deadline

    def split_shared(self):
        """Splits of at most SPLIT_TOPS tops before every value read by more
        than one layer, chained, the most urgent readers first."""
        deadline = self.deadlines()
        readers = {}
        for op in self.ops:
            for i, b in enumerate(op.bottoms):
                readers.setdefault(id(b), (b, []))[1].append((op, i))
        for value, uses in list(readers.values()):
            uses.sort(key=lambda use: deadline[id(use[0])])
            after = value.op
            while len(uses) > 1:
                tops = min(len(uses), SPLIT_TOPS)
                split = Op("Split", [value], lambda v, k=tops: tuple([v] * k), None, (), tops,
                           None)
                self.ops.insert(self.ops.index(after) + 1, split)
                after = split
                direct = uses if len(uses) <= SPLIT_TOPS else uses[:tops - 1]
                for (op, i), top in zip(direct, split.outs):
                    op.bottoms[i] = top
                uses = uses[len(direct):]
                value = split.outs[-1]
            for op, i in uses:
                op.bottoms[i] = value

    def place(self):
        """The layers in blob order. Placed from the last number down: the
        pinned ops on their numbers, each other op on the highest free
        numbers below its readers, the one with the latest pinned ancestor
        first; unfed Input layers fill the numbers nothing needs."""
        self.split_shared()
        consumers = {id(o): [] for o in self.ops}
        release = {}
        for o in self.ops:
            release[id(o)] = -1
            for b in o.bottoms:
                consumers[id(b.op)].append(o)
                end = b.op.at + len(b.op.outs) - 1 if b.op.at is not None else -1
                release[id(o)] = max(release[id(o)], release[id(b.op)], end)
        taken = {}
        for o in self.ops:
            if o.at is not None:
                for i in range(len(o.outs)):
                    taken[o.at + i] = o
        top = max(taken)
        slots = [None] * (top + 1)
        waiting = [o for o in self.ops if o.at is None]

        def free(first, last):
            return first >= 0 and all(q not in taken and slots[q] is None
                                      for q in range(first, last + 1))

        def readers_above(o, p):
            return all(c.blob is not None and c.blob > p for c in consumers[id(o)])

        p = top
        while p >= 0:
            if p in taken:
                o = taken[p]
                o.blob = o.at
                slots[p] = o
                p -= 1
                continue
            fits = [o for o in waiting if readers_above(o, p) and free(p - len(o.outs) + 1, p)
                    and p - len(o.outs) + 1 > release[id(o)]]
            if fits:
                o = max(fits, key=lambda o: (release[id(o)], len(o.outs)))
                waiting.remove(o)
                o.blob = p - len(o.outs) + 1
                for q in range(o.blob, p + 1):
                    slots[q] = o
                p = o.blob - 1
            else:
                o = Op("Input", [], None, None, (), 1, None)
                o.blob = p
                slots[p] = o
                p -= 1
        assert not waiting, "%d layers find no room" % len(waiting)
        layers = []
        for o in slots:
            if not layers or layers[-1] is not o:
                layers.append(o)
        for o in layers:
            for b in o.bottoms:
                assert b.op.blob + b.index < o.blob, (o.kind, o.blob)
        return layers

    def files(self):
        layers = []
        for o in self.place():
            bottoms = ["b%d" % (b.op.blob + b.index) for b in o.bottoms]
            tops = ["b%d" % (o.blob + i) for i in range(len(o.outs))]
            layers.append(vx.Layer(o.kind, "l%d" % len(layers), bottoms, tops, o.params, o.weights))
        return vx.param_text(layers), vx.weight_blob(layers)


def forward(fed, wanted):
    """Values of `wanted` with `fed` ({Val: tensor}) standing in for their
    producers, as an extractor evaluates: only what is needed."""
    memo = {id(v): t for v, t in fed.items()}

    def value(v):
        if id(v) not in memo:
            args = [value(b) for b in v.op.bottoms]
            start = time.perf_counter()
            out = v.op.fn(*args)
            OP_SECONDS[0] += time.perf_counter() - start
            outs = out if isinstance(out, tuple) else (out,)
            for val, t in zip(v.op.outs, outs):
                memo[id(val)] = t
        return memo[id(v)]

    return [value(v) for v in wanted]


# ------------------------------------------------------------------ networks

def size(shape):
    w, h, c = shape
    return w * h * max(c, 1)


def zeros(shape):
    w, h, c = shape
    return torch.zeros((h, w) if c == 0 else (c, h, w))


class Flat:
    """One graph: inputs 0..n-1, states on their numbers, outputs
    (blob, values, squash, weight scale, bias shift) from the context."""

    def __init__(self, seed, inputs, states, outputs, input_scale=1.0):
        self.net = Net(seed)
        self.input_shapes, self.state_specs, self.output_specs = inputs, states, outputs
        n = self.net
        self.inputs = [n.input(s, i) for i, s in enumerate(inputs)]
        self.states = [n.input(shape, blob_in) for blob_in, _, shape in states]
        joined = self.inputs[0] if len(inputs) == 1 else n.concat(self.inputs)
        fan_in = sum(size(s) for s in inputs)
        context = n.squash("TanH", n.inner_product(joined, CONTEXT, input_scale, fan_in))
        self.new_states = [n.state(x, shape, context, CONTEXT, blob_out)
                           for x, (_, blob_out, shape) in zip(self.states, states)]
        self.outputs = [n.squash(kind, n.inner_product(context, values, scale, CONTEXT,
                                                       shift=shift), at=blob)
                        for blob, values, kind, scale, shift in outputs]

    def extracted(self):
        pairs = [(b, v) for (_, b, _), v in zip(self.state_specs, self.new_states)]
        pairs += [(spec[0], v) for spec, v in zip(self.output_specs, self.outputs)]
        return sorted(pairs, key=lambda p: p[0])

    def run(self, frames):
        """Per frame, the extracted blobs in blob order, flattened."""
        states = [zeros(shape) for _, _, shape in self.state_specs]
        rows = []
        for bound in frames:
            fed = {}
            at = 0
            for v, shape in zip(self.inputs, self.input_shapes):
                fed[v] = torch.tensor(bound[at:at + size(shape)]).reshape(zeros(shape).shape)
                at += size(shape)
            fed.update(zip(self.states, states))
            values = dict(zip([id(v) for _, v in self.extracted()],
                              forward(fed, [v for _, v in self.extracted()])))
            states = [values[id(v)].reshape(s.shape) for v, s in zip(self.new_states, states)]
            rows.append(np.concatenate([values[id(v)].reshape(-1).numpy()
                                        for _, v in self.extracted()]))
        return rows

    def step(self, bound):
        """One frame as a function of tensors (inputs, then states) and its
        example arguments from |bound|, for an export."""
        arguments, at = [], 0
        for shape in self.input_shapes:
            arguments.append(torch.tensor(bound[at:at + size(shape)]).reshape(zeros(shape).shape))
            at += size(shape)
        arguments += [zeros(shape) for _, _, shape in self.state_specs]

        def function(*tensors):
            fed = dict(zip(self.inputs + self.states, tensors))
            return tuple(forward(fed, [v for _, v in self.extracted()]))

        return function, arguments


class Grouped:
    """Three stages on one graph, as the grouped runner binds them."""

    def __init__(self, seed, bins, stage1, passed, group_blobs, stage3, mask, value):
        self.net = n = Net(seed)
        self.bins, self.mask_values = bins, mask[1]
        group_inputs, group_state_in, group_output, _ = group_blobs
        self.stage1_specs, self.stage3_specs, self.passed_blobs = stage1, stage3, passed
        self.features = n.input((bins, 4, 1), 0)
        self.stage1 = [n.input(shape, b) for b, _, shape in stage1]
        self.stage3 = [n.input(shape, b) for b, _, shape in stage3]
        # A linear context: the first states leave no room for a squash.
        context = n.inner_product(self.features, CONTEXT, 1.0, 4 * bins)
        # The first state steps alone: the numbers below it leave no room
        # for the context's first Split.
        self.new1 = [n.state(x, shape, context if i > 0 else None, CONTEXT, out)
                     for i, (x, (_, out, shape)) in enumerate(zip(self.stage1, stage1))]
        # Each of the first four passed values from a new state, the fifth
        # from the fourth.
        self.passed = []
        for b, (source, (_, _, shape)) in zip(passed, zip(self.new1, stage1)):
            self.passed.append(n.squash("TanH", n.inner_product(source, PASSED, 1.0, size(shape)),
                                        at=b))
        self.passed.append(n.squash("TanH", n.inner_product(self.passed[-1], PASSED, 1.0, PASSED),
                                    at=passed[4]))
        rows = n.inner_product(context, GROUPS * GROUP_INPUTS, 1.0, CONTEXT)
        self.group_inputs = n.reshape(rows, (GROUP_INPUTS, GROUPS, 0))
        self.group_inputs.op.at = group_inputs
        self.group_state = n.input((GROUP_STATE, 1, 0), group_state_in)
        self.group_output, self.group_state_out = n.gru(self.group_inputs, self.group_state,
                                                        group_output)
        # The third stage reads the groups' outputs (bound as nine rows) and
        # the passed values; its states are driven by one passed value each,
        # the last one joining the context of the mask and the value.
        groups = n.inner_product(self.group_output, CONTEXT, 1.0, GROUPS * GROUP_STATE)
        last = n.inner_product(self.passed[-1], CONTEXT, 1.0, PASSED)
        context3 = n.squash("TanH", n.binary_add(groups, last))
        self.new3 = [n.state(x, shape, p, PASSED, out)
                     for x, (_, out, shape), p in zip(self.stage3, stage3, self.passed)]
        self.mask = n.squash(mask[2], n.inner_product(context3, mask[1], 1.5, CONTEXT), at=mask[0])
        # v spread around 0: the 105m filter's value is 10 v clamped to [0, 1].
        self.value = n.squash("TanH", n.inner_product(context3, 1, 2.0, CONTEXT, shift=value[1]),
                              at=value[0])
        self.group_blobs = group_blobs

    def run(self, frames):
        s1 = [zeros(shape) for _, _, shape in self.stage1_specs]
        s3 = [zeros(shape) for _, _, shape in self.stage3_specs]
        group_states = torch.zeros(GROUPS, GROUP_STATE)
        rows = []
        for bound in frames:
            out = {}
            fed = {self.features: torch.tensor(bound).reshape(1, 4, self.bins)}
            fed.update(zip(self.stage1, s1))
            wanted = self.new1 + self.passed + [self.group_inputs]
            values = forward(fed, wanted)
            s1 = values[:len(s1)]
            passed = values[len(s1):-1]
            group_rows = values[-1]
            for (_, b, _), v in zip(self.stage1_specs, s1):
                out[b] = v
            for b, v in zip(self.passed_blobs, passed):
                out[b] = v
            out[self.group_blobs[0]] = group_rows
            outputs, states = [], []
            for g in range(GROUPS):
                o, s = forward({self.group_inputs: group_rows[g:g + 1],
                                self.group_state: group_states[g:g + 1]},
                               [self.group_output, self.group_state_out])
                outputs.append(o)
                states.append(s)
            group_states = torch.stack(states)
            group_outputs = torch.stack(outputs)
            out[self.group_blobs[2]] = group_outputs
            out[self.group_blobs[3]] = group_states
            fed = {self.group_output: group_outputs}
            fed.update(zip(self.passed, passed))
            fed.update(zip(self.stage3, s3))
            values = forward(fed, self.new3 + [self.mask, self.value])
            s3 = values[:len(s3)]
            for (_, b, _), v in zip(self.stage3_specs, s3):
                out[b] = v
            out[self.mask.op.at] = values[-2]
            out[self.value.op.at] = values[-1]
            rows.append(np.concatenate([out[b].reshape(-1).numpy() for b in sorted(out)]))
        return rows

    def step(self, bound):
        """One frame's three stages as a function of tensors (features, the
        first and third stages' states, the groups' states) and its example
        arguments from |bound|, for an export."""
        s1 = [zeros(shape) for _, _, shape in self.stage1_specs]
        s3 = [zeros(shape) for _, _, shape in self.stage3_specs]
        arguments = [torch.tensor(bound).reshape(1, 4, self.bins)] + s1 + s3 + \
            [torch.zeros(GROUPS, GROUP_STATE)]

        def function(features, *tensors):
            s1, s3 = tensors[:len(self.stage1)], tensors[len(self.stage1):-1]
            group_states = tensors[-1]
            fed = {self.features: features}
            fed.update(zip(self.stage1, s1))
            values = forward(fed, self.new1 + self.passed + [self.group_inputs])
            new1, passed, group_rows = values[:len(s1)], values[len(s1):-1], values[-1]
            outputs, states = [], []
            for g in range(GROUPS):
                o, h = forward({self.group_inputs: group_rows[g:g + 1],
                                self.group_state: group_states[g:g + 1]},
                               [self.group_output, self.group_state_out])
                outputs.append(o)
                states.append(h)
            fed = {self.group_output: torch.stack(outputs)}
            fed.update(zip(self.passed, passed))
            fed.update(zip(self.stage3, s3))
            values = forward(fed, self.new3 + [self.mask, self.value])
            return tuple(new1) + tuple(values) + (torch.stack(states),)

        return function, arguments


def column(n):
    return (1, n, 0)


def make(name):
    """The network of each filter, its blob numbers and shapes as the filter
    binds and reads them."""
    if name == "105m_mdf":
        return Grouped(105, 513,
                       [(2, 18, (65, 4, 4)), (3, 26, (33, 4, 32)), (4, 34, (17, 4, 64)),
                        (5, 43, (9, 4, 96))],
                       [22, 30, 38, 46, 59], (62, 63, 64, 65),
                       [(1, 77, (96, 1, 0)), (7, 86, (9, 4, 192)), (8, 94, (9, 4, 192)),
                        (9, 102, (17, 4, 128)), (10, 110, (33, 4, 64))],
                       (118, 513, "Sigmoid"), (81, 0.45))
    if name == "95m_amdf":
        return Grouped(95, 257,
                       [(1, 17, (65, 4, 4)), (2, 25, (33, 4, 32)), (3, 33, (17, 4, 64)),
                        (4, 42, (9, 4, 96))],
                       [21, 29, 37, 45, 58], (61, 62, 63, 64),
                       [(6, 77, (9, 4, 192)), (7, 85, (9, 4, 192)), (8, 93, (17, 4, 128)),
                        (9, 101, (33, 4, 64))],
                       (107, 514, "TanH"), (72, 0.0))
    if name == "95m_mdf":
        row = (128, 1, 0)
        states = [(1, 65, (65, 4, 4)), (2, 64, (33, 4, 32)), (3, 63, (17, 4, 64)),
                  (4, 62, (9, 4, 96))]
        states += [(5 + i, 89 + 5 * i, row) for i in range(9)]
        states += [(14, 193, (9, 4, 192)), (15, 192, (9, 4, 192)), (16, 191, (17, 4, 128)),
                   (17, 190, (33, 4, 64))]
        return Flat(952, [(257, 4, 1)], states, [(196, 514, "TanH", 1.5, 0.0), (197, 1, "Sigmoid", 12.0, 1.2)])
    if name == "140m_mdf":
        shapes = [(6, 1387, (20, 64, 0))]
        blobs = [202, 308, 1213, 1317, 345, 360, 443, 458, 541, 556, 639, 654, 391, 406, 489, 504,
                 587, 602, 685, 700, 730, 747, 816, 831, 926, 941, 1034, 1049, 854, 869, 974, 989,
                 1082, 1097]
        kinds = [(2, 512, 5)] * 4 + [(256, 2, 5), (256, 16, 5), (128, 2, 5), (128, 16, 5),
                                     (64, 2, 10), (64, 16, 10), (64, 2, 10), (64, 16, 10),
                                     (256, 2, 5), (256, 16, 5), (128, 2, 5), (128, 16, 5),
                                     (64, 2, 10), (64, 16, 10), (64, 2, 10), (64, 16, 10),
                                     (64, 2, 20), (64, 16, 20), (64, 2, 10), (64, 16, 10),
                                     (128, 2, 5), (128, 16, 5), (256, 2, 5), (256, 16, 5),
                                     (64, 2, 10), (64, 16, 10), (128, 2, 5), (128, 16, 5),
                                     (256, 2, 5), (256, 16, 5)]
        shapes += [(7 + i, b, s) for i, (b, s) in enumerate(zip(blobs, kinds))]
        return Flat(140, [column(512)] * 6, shapes,
                    [(1386, 512, "Sigmoid", 1.5, 0.0), (1388, 512, "TanH", 1.5, 0.0),
                     (1389, 512, "TanH", 1.5, 0.0)], input_scale=0.2)
    if name == "pcen":
        return Flat(80, [column(512)] * 6,
                    [(6, 554, (32, 64, 0)), (7, 553, (32, 64, 0)), (8, 552, (32, 64, 0))],
                    [(551, 512, "Sigmoid", 1.5, 0.0)])
    raise ValueError(name)


NETWORKS = ["105m_mdf", "95m_amdf", "95m_mdf", "140m_mdf", "pcen"]
# Values of the network inputs the filter binds, and of the outputs it reads
# into its gains (in the order the filter lists them).
INPUTS = {"105m_mdf": 4 * 513, "95m_amdf": 4 * 257, "95m_mdf": 4 * 257, "140m_mdf": 6 * 512,
          "pcen": 6 * 512}
OUTPUTS = {"105m_mdf": [513, 1], "95m_amdf": [514, 1], "95m_mdf": [514, 1],
           "140m_mdf": [512, 512, 512], "pcen": [512]}


def write(folder):
    for name in NETWORKS:
        with torch.no_grad():
            param, weights = make(name).net.files()
        with open(os.path.join(folder, name + ".param.txt"), "w") as f:
            f.write(param)
        with open(os.path.join(folder, name + ".bin.raw"), "wb") as f:
            f.write(weights)


# ------------------------------------------------- the filters' arithmetic

BINS = 513


class Arithmetic:
    """The filter's features and gains, frame after frame (its own factors
    and averages carried)."""

    def __init__(self, name, mode, count):
        self.name, self.mode, self.count = name, mode, count
        self.s = self.q = f32(0)
        self.fast = np.zeros(1024, dtype=f32)
        self.slow = np.zeros(1024, dtype=f32)
        if name == "pcen":
            self.weights = None  # given by the caller per case

    def features(self, spectra):
        y, x, e, yh = [(spectra[2 * i], spectra[2 * i + 1]) for i in range(4)]
        if self.name in ("105m_mdf", "95m_amdf", "95m_mdf"):
            n = self.count if self.name == "105m_mdf" else 257
            width = 513 if self.name == "105m_mdf" else 257
            rows = [np.where(np.arange(width) < n, cmag(re[:width], im[:width]), 0)
                    for re, im in (y, x, e, yh)]
            return np.concatenate(rows)
        if self.name == "140m_mdf":
            er, ei, yr, yi = e[0][:512], e[1][:512], yh[0][:512], yh[1][:512]
            return np.concatenate([2 * er, 2 * ei, 2 * yr, 2 * yi,
                                   f32(2) * np.sqrt(er * er + ei * ei),
                                   f32(2) * np.sqrt(yr * yr + yi * yi)])
        self.fast, self.slow, features = pcen(self.fast, self.slow, self.weights, yh[0][:512],
                                              yh[1][:512], e[0][:512], e[1][:512])
        return features

    def gains(self, spectra, outputs):
        """(gains, value) over the network's outputs as the filter read them."""
        er, ei = spectra[4], spectra[5]
        n, name = self.count, self.name
        if name == "105m_mdf":
            m, v = outputs
            Q = er * er + ei * ei
            g = np.ones(513, dtype=f32)
            g[:n] = limited(m, Q, Q)[:n]
            return g, min(max(v[0] * 10, 0), 1)
        if name in ("95m_amdf", "95m_mdf"):
            mask, v = outputs
            v = v[0]
            a, b = mask[:257], mask[257:]
            P, Q = masked(a, b, er[:257], ei[:257])
            g = ratio(P, Q)
            gains = np.ones(max(n, 257), dtype=f32)
            if name == "95m_amdf":
                gains[:257] = limited(powerlaw(g), P, Q)
                gains[257:] = np.sum(gains[192:256], dtype=f32) / f32(64)
            else:
                self.s = smooth(v, self.s)
                f = (f32(1) if v > f32(0.8) else g) * (self.s if self.mode == 1 else f32(1))
                gains[:257] = limited(f, P, Q)
                if n > 257:
                    self.q = f32(0.5) * self.q + upper_step(v)
                    gains[256:] = self.q * (np.sum(gains[192:256], dtype=f32) / f32(64))
            return gains, v
        if name == "140m_mdf":
            M, ri, rr = outputs
            g = gains_140(M, ri, rr, er[:512], ei[:512], self.mode)
            return np.concatenate([g, np.full(max(n - 512, 0), M[511])])[:n], f32(1)
        (g,) = outputs
        return np.concatenate([g, np.full(max(n - 512, 0), g[511])])[:n], f32(1)


def run(folder):
    values = sys.stdin.read().split()
    pos = 1
    networks = {}
    for case in range(int(values[0])):
        name, mode, count, frames = values[pos], int(values[pos + 1]), int(values[pos + 2]), \
            int(values[pos + 3])
        pos += 4
        arithmetic = Arithmetic(name, mode, count)
        if name == "pcen":
            arithmetic.weights = np.array(values[pos:pos + 1024], dtype=f32).astype(np.float64)
            pos += 1024
        per_frame = INPUTS[name] + 8 * BINS + sum(OUTPUTS[name])
        data = np.array(values[pos:pos + frames * per_frame], dtype=f32).reshape(frames, -1)
        pos += frames * per_frame
        if name not in networks:
            networks[name] = make(name)
        bound = [row[:INPUTS[name]].astype(np.float32) for row in data]
        with torch.no_grad():
            rows = networks[name].run(bound)
        out = []
        for row, network_row in zip(data, rows):
            spectra = row[INPUTS[name]:INPUTS[name] + 8 * BINS].reshape(8, BINS)
            at = INPUTS[name] + 8 * BINS
            outputs = []
            for n in OUTPUTS[name]:
                outputs.append(row[at:at + n])
                at += n
            gains, value = arithmetic.gains(spectra, outputs)
            out += [network_row, arithmetic.features(spectra), gains, [value]]
        with open(os.path.join(folder, "expected%d.f32" % case), "wb") as f:
            f.write(np.concatenate([np.asarray(o, dtype=np.float64).reshape(-1)
                                    for o in out]).astype("<f4").tobytes())


def bench(folder, name, mode, count):
    """Standard input: the PCEN weights (1024 values) for "pcen", the number
    of frames, then each frame's four spectra as `run` takes them. Prints
    the milliseconds per frame of the network's torch ops on one thread,
    over the features numpy computes from the frames, and its weights; then,
    when ONNX Runtime is asked for, its microseconds per frame."""
    values = sys.stdin.read().split()
    arithmetic = Arithmetic(name, mode, count)
    if name == "pcen":
        arithmetic.weights = np.array(values[:1024], dtype=f32).astype(np.float64)
        values = values[1024:]
    frames = int(values[0])
    spectra = np.array(values[1:], dtype=f32).reshape(frames, 8, BINS)
    features = [arithmetic.features(frame).astype(np.float32) for frame in spectra]
    network = make(name)
    weights = sum(a.size for o in network.net.ops for a, _ in o.weights)
    with torch.no_grad():
        network.run(features)  # warm-up
        OP_SECONDS[0] = 0.0
        repeats = 0
        while OP_SECONDS[0] < 1.0:
            network.run(features)
            repeats += 1
    print("%.6f %d" % (1000 * OP_SECONDS[0] / (repeats * frames), weights))
    sys.stdout.flush()
    # With bench/ on the path, ONNX Runtime's microseconds per frame of the
    # same graph exported.
    try:
        import onnxruntime_peer
    except ImportError:
        return
    if onnxruntime_peer.enabled():
        onnxruntime_peer.print_median_us(*network.step(features[0]))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    elif sys.argv[1] == "write-bench":
        use_bench_sizes()
        write(sys.argv[2])
    elif sys.argv[1] == "bench":
        use_bench_sizes()
        bench(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        run(sys.argv[2])
