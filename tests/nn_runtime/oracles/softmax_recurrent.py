"""Case tables of Softmax and TanH (and the recurrent layers). Oracles in
float64 PyTorch, rounded to float32 at the end."""

import numpy as np
import torch

from vexa_export import Case, fixture

F32 = np.float32


def rng(seed):
    return np.random.default_rng(seed)


# ---------------------------------------------------------------- Softmax

# Shapes in the runtime's axis order (outermost first). The outermost
# extents reach every packing (4, 8, 16 and none: 13, 29, 7); 7, 13 and 29
# along the others reach every vector width and its tail.
SOFTMAX_SHAPES = [("1d29", (29,)), ("1d7", (7,)), ("1d16", (16,)),
                  ("2d13x7", (13, 7)), ("2d16x29", (16, 29)), ("2d8x10", (8, 10)),
                  ("3d4x7x13", (4, 7, 13)), ("3d16x5x7", (16, 5, 7)), ("3d13x3x29", (13, 3, 29)),
                  ("3d8x13x7", (8, 13, 7)),
                  ("4d4x3x5x7", (4, 3, 5, 7)), ("4d16x2x3x13", (16, 2, 3, 13)),
                  ("4d7x3x4x5", (7, 3, 4, 5))]
# The benchmark shapes, for the plain build.
SOFTMAX_LARGE = [("3d64x56x56", (64, 56, 56), 0), ("2d8x1000", (8, 1000), 1)]

# Generic (expf, one division per line) against float64: a few ulps.
SOFTMAX_CHECK = ("rel", 2e-6, 1e-9)
# x86 against generic: the vector exponential and the summation order.
SOFTMAX_X86 = ("rel", 2e-6, 1e-9)


def torch_softmax(x, axis):
    return torch.softmax(torch.from_numpy(x.astype(np.float64)), dim=axis).numpy()


def softmax_case(name, x, axis, **kw):
    """The runtime normalises a 1-D blob whole; a negative axis counts from
    the last, once; any axis outside the blob's dimensions leaves it alone."""
    params = {0: axis, 1: 1}
    a = axis + x.ndim if axis < 0 else axis
    if x.ndim == 1:
        top = torch_softmax(x, 0)
    elif 0 <= a < x.ndim:
        top = torch_softmax(x, a)
    else:
        top = x
    # A float32 running sum of n terms is off by up to (n - 1) units of
    # 2^-24 of the sum: lines long enough for that to pass 2e-6 widen it.
    n = x.size if x.ndim == 1 else (x.shape[a] if 0 <= a < x.ndim else 1)
    sum_error = n * 2.0 ** -24
    check = (SOFTMAX_CHECK[0], SOFTMAX_CHECK[1] + sum_error, SOFTMAX_CHECK[2])
    x86 = (SOFTMAX_X86[0], SOFTMAX_X86[1] + 2 * sum_error, SOFTMAX_X86[2])
    return Case(name, "Softmax", [x], top, params=params, check=check, x86=x86, **kw)


@fixture("softmax")
def softmax_cases():
    cases = []
    for i, (name, shape) in enumerate(SOFTMAX_SHAPES):
        x = (rng(10 + i).standard_normal(shape) * 4).astype(F32)
        for axis in range(-len(shape), len(shape)):
            cases.append(softmax_case("%s axis %d" % (name, axis), x, axis))
    for name, shape, axis in SOFTMAX_LARGE:
        x = (rng(3).standard_normal(shape) * 4).astype(F32)
        cases.append(softmax_case("%s axis %d" % (name, axis), x, axis, large=True))
    special = [
        # A line of one value becomes 1; n equal values 1/n each; 1000
        # beside 0 gives 1 and 0 (the maximum is subtracted first).
        ("one value per line", np.full((1, 7), -3.5, F32), 0),
        ("equal values", np.full((4, 13), 2.25, F32), 1),
        ("1000 against 0", np.array([[1000, 0, 0, 1000, 0]] * 4, F32).T.copy(), 0),
        ("1000 against 0 along w", np.array([1000, 0] * 9, F32).reshape(2, 9), 1),
        # An axis that names no dimension: unchanged.
        ("axis 2 on 2-D", np.arange(12, dtype=F32).reshape(3, 4), 2),
        ("axis 3 on 3-D", np.arange(24, dtype=F32).reshape(4, 2, 3), 3),
        ("axis -5 on 4-D", np.arange(48, dtype=F32).reshape(4, 2, 3, 2), -5),
        # A 1-D blob is one line whatever the axis.
        ("axis 5 on 1-D", np.linspace(-2, 3, 13).astype(F32), 5),
    ]
    for name, x, axis in special:
        cases.append(softmax_case(name, x, axis))
    # A nonzero axis from a model of the old numbering is refused.
    cases.append(Case("axis 1 without revision", "Softmax", [np.zeros((4, 3), F32)], None,
                      params={0: 1}, expect="load"))
    cases.append(Case("axis -1 without revision", "Softmax", [np.zeros((4, 3), F32)], None,
                      params={0: -1}, expect="load"))
    return cases


# ---------------------------------------------------------------- TanH

# Channel runs that reach every combination of vector widths and leftovers.
TANH_RUNS = (1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33)


@fixture("tanh")
def tanh_cases():
    cases = []
    for i, n in enumerate(TANH_RUNS):
        # Channel counts 4, 8, 16 pack; 3 does not. Zeros, large values.
        c = (3, 4, 8, 16)[i % 4]
        x = (rng(40 + i).standard_normal((c, 1, n)) * 2.5).astype(F32)
        flat = x.reshape(-1)
        for k, v in enumerate((0.0, 50.0, -50.0, 9.0, -0.0)):
            flat[(k * 11) % flat.size] = v
        for name, data in (("run %d 1-D" % n, flat[:n].copy()), ("run %d c%d" % (n, c), x)):
            top = torch.tanh(torch.from_numpy(data.astype(np.float64))).numpy()
            cases.append(Case(name, "TanH", [data], top, check=("ulp", 2),
                              x86=("rel", 0, 5e-7)))
    x = (rng(5).standard_normal((64, 56, 56)) * 2.5).astype(F32)
    cases.append(Case("3d64x56x56", "TanH", [x],
                      torch.tanh(torch.from_numpy(x.astype(np.float64))).numpy(),
                      check=("ulp", 2), x86=("rel", 0, 5e-7), large=True))
    return cases


# ---------------------------------------------------------------- RNN, LSTM

# The recurrent layers' blobs: direction-major, rows of the unit (and gate),
# stored type 0 (float32 tag). Weights of 0.4 keep the sums in tanh's
# sensitive range over 7 steps.


def recurrent_check(steps):
    """Generic against the float64 oracle: 1e-6 of drift per step."""
    return ("rel", 1e-6, 1e-6 * steps)


def state_rows(seed, d, width):
    return (rng(seed).standard_normal((d, width)) * 0.5).astype(F32)


def tops_for(out, finals, with_states):
    return [out] + list(finals) if with_states else out


def torch_rnn(x, w_in, bias, w_rec, mode, h0):
    """torch.nn.RNN (tanh) with bias_hh = 0; mode 1 as the forward pass over
    the reversed sequence."""
    d, n, i = w_in.shape
    rnn = torch.nn.RNN(i, n, nonlinearity="tanh", bidirectional=(mode == 2)).double()
    suffixes = [""] if mode != 2 else ["", "_reverse"]
    with torch.no_grad():
        for k, suffix in enumerate(suffixes):
            getattr(rnn, "weight_ih_l0" + suffix).copy_(torch.from_numpy(w_in[k].astype(np.float64)))
            getattr(rnn, "weight_hh_l0" + suffix).copy_(torch.from_numpy(w_rec[k].astype(np.float64)))
            getattr(rnn, "bias_ih_l0" + suffix).copy_(torch.from_numpy(bias[k, 0].astype(np.float64)))
            getattr(rnn, "bias_hh_l0" + suffix).zero_()
        seq = torch.from_numpy(x.reshape(-1, i).astype(np.float64))
        if mode == 1:
            seq = seq.flip(0)
        out, h = rnn(seq, torch.from_numpy(h0.astype(np.float64)))
        if mode == 1:
            out = out.flip(0)
    return out.numpy(), h.numpy()


RNN_ROWS = [
    # I, N, T, mode, states
    (5, 3, 7, 0, False), (1, 4, 7, 1, True), (13, 7, 7, 2, False), (5, 16, 7, 2, True),
    (13, 1, 1, 0, True), (1, 6, 7, 0, False), (5, 7, 7, 1, False), (13, 4, 1, 2, True),
]


def rnn_weights(seed, d, n, i):
    r = rng(seed)
    w_in = (r.standard_normal((d, n, i)) * 0.4).astype(F32)
    bias = (r.standard_normal((d, 1, n)) * 0.4).astype(F32)
    w_rec = (r.standard_normal((d, n, n)) * 0.4).astype(F32)
    return w_in, bias, w_rec


@fixture("rnn")
def rnn_cases():
    cases = []
    for row, (i, n, t, mode, states) in enumerate(RNN_ROWS):
        d = 2 if mode == 2 else 1
        w_in, bias, w_rec = rnn_weights(100 + row, d, n, i)
        x = (rng(200 + row).standard_normal((t, i))).astype(F32)
        if t == 1 and row % 2 == 0:
            x = x.reshape(i)  # a 1-D bottom: one step
        h0 = state_rows(300 + row, d, n) if states else np.zeros((d, n), F32)
        out, h = torch_rnn(x, w_in, bias, w_rec, mode, h0)
        bottoms = [x, h0] if states else [x]
        name = "I%d N%d T%d mode %d%s" % (i, n, t, mode, " states" if states else "")
        cases.append(Case(name, "RNN", bottoms, tops_for(out, [h], states),
                          params={0: n, 1: d * n * i, 2: mode},
                          weights=[(w_in, "float32"), (bias, "float32"), (w_rec, "float32")],
                          check=recurrent_check(t), x86=("same",)))
    # Refused: no units, an unknown mode, a weight_count that is not D·N·I,
    # int8 weights; at forward, a bottom of the wrong width or state shape.
    w_in, bias, w_rec = rnn_weights(7, 1, 3, 5)
    weights = [(w_in, "float32"), (bias, "float32"), (w_rec, "float32")]
    x = np.zeros((2, 5), F32)
    refused = [("no units", {0: 0, 1: 15}, weights, [x], "load"),
               ("mode 3", {0: 3, 1: 15, 2: 3}, weights, [x], "load"),
               ("weight_count 16", {0: 3, 1: 16}, weights, [x], "load"),
               ("weight_count 2", {0: 3, 1: 2}, weights, [x], "load"),
               ("int8 weights", {0: 3, 1: 15},
                [(np.round(w_in * 10), "int8"), (bias, "float32"), (w_rec, "float32")], [x],
                "load"),
               ("bottom width 4", {0: 3, 1: 15}, weights, [np.zeros((2, 4), F32)], "forward"),
               ("state 2x1", {0: 3, 1: 15}, weights, [x, np.zeros((1, 2), F32)], "forward")]
    for name, params, w, bottoms, expect in refused:
        cases.append(Case(name, "RNN", bottoms, None, params=params, weights=w, expect=expect,
                          top_count=len(bottoms)))
    return cases


# Gate rows: ours input, forget, output, candidate; torch's input, forget,
# candidate, output.
TORCH_GATES = [0, 1, 3, 2]


def to_torch_gates(w, c):
    return np.concatenate([w[g * c:(g + 1) * c] for g in TORCH_GATES])


def numpy_lstm(x, w_in, bias, w_rec, w_proj, mode, h0, c0):
    """The layer's recurrence in float64, for the N > C shapes torch refuses."""
    d, four_c, i = w_in.shape
    c = four_c // 4
    n = w_rec.shape[2]
    seq = x.reshape(-1, i).astype(np.float64)
    t_count = seq.shape[0]
    out = np.zeros((t_count, n * d))
    hs, cs = [], []
    sig = lambda v: 1 / (1 + np.exp(-v))
    for k in range(d):
        h = h0[k].astype(np.float64)
        cell = c0[k].astype(np.float64)
        order = range(t_count - 1, -1, -1) if (mode == 1 or k == 1) else range(t_count)
        for t in order:
            p = bias[k].reshape(-1) + w_in[k] @ seq[t] + w_rec[k] @ h
            gi, gf, go, gc = (p[g * c:(g + 1) * c] for g in range(4))
            cell = np.tanh(gc) * sig(gi) + cell * sig(gf)
            gated = np.tanh(cell) * sig(go)
            h = w_proj[k] @ gated if w_proj is not None else gated
            out[t, k * n:(k + 1) * n] = h
        hs.append(h)
        cs.append(cell)
    return out, np.array(hs), np.array(cs)


def torch_lstm(x, w_in, bias, w_rec, w_proj, mode, h0, c0):
    d, four_c, i = w_in.shape
    c = four_c // 4
    n = w_rec.shape[2]
    lstm = torch.nn.LSTM(i, c, bidirectional=(mode == 2),
                         proj_size=(n if n < c else 0)).double()
    suffixes = [""] if mode != 2 else ["", "_reverse"]
    t64 = lambda a: torch.from_numpy(np.ascontiguousarray(a, dtype=np.float64))
    with torch.no_grad():
        for k, suffix in enumerate(suffixes):
            getattr(lstm, "weight_ih_l0" + suffix).copy_(t64(to_torch_gates(w_in[k], c)))
            getattr(lstm, "weight_hh_l0" + suffix).copy_(t64(to_torch_gates(w_rec[k], c)))
            getattr(lstm, "bias_ih_l0" + suffix).copy_(
                t64(to_torch_gates(bias[k].reshape(-1), c)))
            getattr(lstm, "bias_hh_l0" + suffix).zero_()
            if n < c:
                getattr(lstm, "weight_hr_l0" + suffix).copy_(t64(w_proj[k]))
        seq = t64(x.reshape(-1, i))
        if mode == 1:
            seq = seq.flip(0)
        out, (h, cell) = lstm(seq, (t64(h0), t64(c0)))
        if mode == 1:
            out = out.flip(0)
    return out.numpy(), h.numpy(), cell.numpy()


LSTM_ROWS = [
    # I, N, C, T, mode, states
    (5, 4, 4, 7, 0, False), (13, 7, 7, 7, 1, True), (1, 3, 3, 7, 2, True),
    (5, 16, 16, 7, 2, False), (13, 1, 1, 1, 0, True), (1, 6, 6, 7, 1, False),
    # A projection: N < C (torch's proj_size) and N > C (numpy).
    (5, 3, 7, 7, 0, True), (13, 4, 16, 7, 2, True), (5, 1, 6, 1, 1, False),
    (5, 7, 3, 7, 0, True), (1, 16, 6, 7, 2, False), (13, 6, 1, 7, 1, True),
    # Sequences longer than the x86 classes' batches of steps, odd sizes.
    (13, 13, 13, 21, 2, True), (6, 5, 9, 19, 1, False),
]


def lstm_weights(seed, d, n, c, i):
    r = rng(seed)
    w_in = (r.standard_normal((d, 4 * c, i)) * 0.4).astype(F32)
    bias = (r.standard_normal((d, 4, c)) * 0.4).astype(F32)
    w_rec = (r.standard_normal((d, 4 * c, n)) * 0.4).astype(F32)
    w_proj = (r.standard_normal((d, n, c)) * 0.4).astype(F32) if n != c else None
    return w_in, bias, w_rec, w_proj


def lstm_blobs(w_in, bias, w_rec, w_proj, form="float32"):
    blobs = [(w_in, form), (bias, "float32"), (w_rec, "float32")]
    return blobs + ([(w_proj, "float32")] if w_proj is not None else [])


@fixture("lstm")
def lstm_cases():
    cases = []
    for row, (i, n, c, t, mode, states) in enumerate(LSTM_ROWS):
        d = 2 if mode == 2 else 1
        w_in, bias, w_rec, w_proj = lstm_weights(400 + row, d, n, c, i)
        x = rng(500 + row).standard_normal((t, i)).astype(F32)
        if t == 1 and row % 2 == 0:
            x = x.reshape(i)
        h0 = state_rows(600 + row, d, n) if states else np.zeros((d, n), F32)
        c0 = state_rows(700 + row, d, c) if states else np.zeros((d, c), F32)
        oracle = numpy_lstm if n > c else torch_lstm
        out, h, cell = oracle(x, w_in, bias, w_rec, w_proj, mode, h0, c0)
        params = {0: n, 1: d * 4 * c * i, 2: mode}
        if n != c:
            params[3] = c
        bottoms = [x, h0, c0] if states else [x]
        name = "I%d N%d C%d T%d mode %d%s" % (i, n, c, t, mode, " states" if states else "")
        cases.append(Case(name, "LSTM", bottoms, tops_for(out, [h, cell], states), params=params,
                          weights=lstm_blobs(w_in, bias, w_rec, w_proj),
                          check=recurrent_check(t), x86=("rel", 0, 2e-6 * t)))
    w_in, bias, w_rec, _ = lstm_weights(9, 1, 3, 3, 5)
    weights = lstm_blobs(w_in, bias, w_rec, None)
    x = np.zeros((2, 5), F32)
    refused = [("no units", {0: 0, 1: 60}, weights, [x], "load"),
               ("no cells", {0: 3, 1: 60, 3: 0}, weights, [x], "load"),
               ("mode -1", {0: 3, 1: 60, 2: -1}, weights, [x], "load"),
               ("weight_count 61", {0: 3, 1: 61}, weights, [x], "load"),
               ("weight_count 4", {0: 3, 1: 4}, weights, [x], "load"),
               ("int8 weights", {0: 3, 1: 60}, lstm_blobs(np.round(w_in * 10), bias, w_rec, None,
                                                          form="int8"), [x], "load"),
               ("bottom width 6", {0: 3, 1: 60}, weights, [np.zeros((2, 6), F32)], "forward"),
               ("cell state 4", {0: 3, 1: 60}, weights,
                [x, np.zeros((1, 3), F32), np.zeros((1, 4), F32)], "forward")]
    for name, params, w, bottoms, expect in refused:
        cases.append(Case(name, "LSTM", bottoms, None, params=params, weights=w, expect=expect,
                          top_count=len(bottoms)))
    return cases
