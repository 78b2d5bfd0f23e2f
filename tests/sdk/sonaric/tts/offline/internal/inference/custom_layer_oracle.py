"""Oracles of the offline voices' custom layers.

    custom_layer_oracle.py cases FOLDER
        prints flip and relative-position cases, one per line:
        "<kind> <ndims> <shape...> <naxes> <axes...> <n> <input...> <m> <expected...>"
        (shapes in torch order, values exact float32 as decimal text), with
        torch.flip and torch.gather as the oracles; then writes a graph of
        one head of windowed relative-position attention to FOLDER
        ("attention.param.txt", "attention.bin.raw", plain: the caller
        enciphers them) and prints its cases, one per T:
        "attention <T> <d> <n> <q...> <n> <k...> <n> <v...> <n> <expected...>",
        the oracle being the attention written out in torch with the
        pad-and-reshape conversions between relative and absolute positions;
        likewise a graph of one reversed spline flow step ("flow.*": the two
        rows of z flipped, the second row through the inverse spline) and its
        cases "flow <T> <n> <z...> <n> <h...> <n> <expected...>", the oracle
        being the inverse spline solved in float64 torch.
    custom_layer_oracle.py spline FILE COUNT
        FILE holds COUNT rows of 29 float32 parameters, then COUNT values y,
        then the COUNT results x of the layer; prints the largest |f(x) - y|
        of the forward rational-quadratic spline in float64.

Run with /usr/bin/python3.
"""
import os
import sys

import numpy as np

# The tests' export module (tests/support/vexa_export.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), *[".."] * 6, "support"))

WINDOW = 4
BINS = 10
BOUND = 5.0
MIN_SHARE = 1e-3
MIN_DERIVATIVE = 1e-3


def values_text(a):
    a = np.asarray(a, dtype=np.float32).reshape(-1)
    return " ".join([str(a.size)] + [repr(float(v)) for v in a])


def case_line(kind, shape, axes, x, y):
    return " ".join([kind, str(len(shape))] + [str(s) for s in shape] + [str(len(axes))] +
                    [str(a) for a in axes] + [values_text(x), values_text(y)])


def relative_k(torch, x):
    # x: C x T x (2W+1) relative -> C x T x T absolute.
    c, t, _ = x.shape
    r = torch.arange(t).view(t, 1)
    q = torch.arange(t).view(1, t)
    index = (q - r + WINDOW)
    inside = (index >= 0) & (index <= 2 * WINDOW)
    gathered = torch.gather(x, 2, index.clamp(0, 2 * WINDOW).expand(c, t, t))
    return gathered * inside


def relative_v(torch, x):
    # x: C x T x W (W >= T) absolute -> C x T x (2W+1) relative.
    c, t, _ = x.shape
    r = torch.arange(t).view(t, 1)
    p = torch.arange(2 * WINDOW + 1).view(1, 2 * WINDOW + 1)
    column = r + p - WINDOW
    inside = (column >= 0) & (column < t)
    gathered = torch.gather(x, 2, column.clamp(0, t - 1).expand(c, t, 2 * WINDOW + 1))
    return gathered * inside


def rel_to_abs(torch, x):
    # [T, 2T-1] relative logits -> [T, T]: column q of row r reads offset q - r.
    F = torch.nn.functional
    t = x.shape[0]
    x = F.pad(x, (0, 1)).reshape(t * 2 * t)
    x = F.pad(x, (0, t - 1))
    return x.reshape(t + 1, 2 * t - 1)[:t, t - 1:]


def abs_to_rel(torch, x):
    # [T, T] -> [T, 2T-1]: column j of row r holds offset j - (T-1).
    F = torch.nn.functional
    t = x.shape[0]
    x = F.pad(x, (0, t - 1)).reshape(t * (2 * t - 1))
    x = F.pad(x, (t, 0))
    return x.reshape(t, 2 * t)[:, 1:]


def window_embeddings(torch, emb, t):
    # The 2W+1 embeddings of offsets -W..W stretched (zeros) or cut to 2T-1.
    pad = max(t - (WINDOW + 1), 0)
    start = max((WINDOW + 1) - t, 0)
    padded = torch.nn.functional.pad(emb, (0, 0, pad, pad))
    return padded[start:start + 2 * t - 1]


def attention(torch, q, k, v, emb_k, emb_v):
    t, d = q.shape
    qs = q / np.sqrt(d)
    scores = qs @ k.T + rel_to_abs(torch, qs @ window_embeddings(torch, emb_k, t).T)
    p = torch.softmax(scores, dim=-1)
    return p @ v + abs_to_rel(torch, p) @ window_embeddings(torch, emb_v, t)


def attention_graph(folder, rng):
    import torch
    import vexa_export as vx
    d = 7
    emb_k = rng.standard_normal((2 * WINDOW + 1, d)).astype(np.float32)
    emb_v = rng.standard_normal((2 * WINDOW + 1, d)).astype(np.float32)
    L = vx.Layer
    layers = [
        L("Input", "q", [], ["q"]), L("Input", "k", [], ["k"]), L("Input", "v", [], ["v"]),
        L("MemoryData", "emb_k", [], ["emb_k"], {0: d, 1: 2 * WINDOW + 1}, [(emb_k, "raw")]),
        L("MemoryData", "emb_v", [], ["emb_v"], {0: d, 1: 2 * WINDOW + 1}, [(emb_v, "raw")]),
        L("BinaryOp", "scale", ["q"], ["qs"], {0: 2, 1: 1, 2: float(1 / np.sqrt(d))}),
        L("Split", "split_q", ["qs"], ["qs1", "qs2"]),
        L("MatMul", "scores", ["qs1", "k"], ["scores"], {0: 1}),
        L("MatMul", "rel", ["qs2", "emb_k"], ["rel"], {0: 1}),
        L("relative_embeddings_k_module", "rel_to_abs", ["rel"], ["rel_abs3"]),
        L("Reshape", "rel_abs", ["rel_abs3"], ["rel_abs"], {0: 0, 1: 0}),
        L("BinaryOp", "logits", ["scores", "rel_abs"], ["logits"], {0: 0}),
        L("Softmax", "softmax", ["logits"], ["p"], {0: 1, 1: 1}),
        L("Split", "split_p", ["p"], ["p1", "p2"]),
        L("MatMul", "av", ["p1", "v"], ["av"]),
        L("relative_embeddings_v_module", "abs_to_rel", ["p2"], ["p_rel3"]),
        L("Reshape", "p_rel", ["p_rel3"], ["p_rel"], {0: 0, 1: 0}),
        L("MatMul", "rv", ["p_rel", "emb_v"], ["rv"]),
        L("BinaryOp", "out", ["av", "rv"], ["out"], {0: 0}),
    ]
    with open(os.path.join(folder, "attention.param.txt"), "w") as f:
        f.write(vx.param_text(layers))
    with open(os.path.join(folder, "attention.bin.raw"), "wb") as f:
        f.write(vx.weight_blob(layers))
    lines = []
    for t in (1, 2, 3, 5, 9, 13):
        q, k, v = (rng.standard_normal((t, d)).astype(np.float32) for _ in range(3))
        expected = attention(torch, *(torch.tensor(a, dtype=torch.float64) for a in (q, k, v, emb_k, emb_v)))
        lines.append(" ".join(["attention", str(t), str(d), values_text(q), values_text(k), values_text(v),
                               values_text(expected.numpy())]))
    return lines


def inverse_spline_torch(torch, h, y):
    """x with f(x) = y, the inverse of the rational-quadratic spline, solved
    in float64 from the quadratic in the bin's position."""
    F = torch.nn.functional

    def knots(u):
        share = MIN_SHARE + (1 - MIN_SHARE * BINS) * torch.softmax(u / np.sqrt(192.0), dim=-1)
        cum = F.pad(torch.cumsum(share, dim=-1), (1, 0))
        cum = 2 * BOUND * cum - BOUND
        cum[..., 0], cum[..., -1] = -BOUND, BOUND
        return cum

    cw, ch = knots(h[:, :BINS]), knots(h[:, BINS:2 * BINS])
    boundary = float(np.log(np.expm1(1 - MIN_DERIVATIVE)))
    deriv = MIN_DERIVATIVE + F.softplus(F.pad(h[:, 2 * BINS:3 * BINS - 1], (1, 1), value=boundary))
    inside = (y >= -BOUND) & (y <= BOUND)
    k = ((ch <= y[:, None]).sum(dim=-1) - 1).clamp(0, BINS - 1)[:, None]
    g = lambda a, off=0: torch.gather(a, 1, k + off)[:, 0]
    x0, w, y0, hh = g(cw), g(cw, 1) - g(cw), g(ch), g(ch, 1) - g(ch)
    s, d0, d1 = hh / w, g(deriv), g(deriv, 1)
    a = hh * (s - d0) + (y - y0) * (d0 + d1 - 2 * s)
    b = hh * d0 - (y - y0) * (d0 + d1 - 2 * s)
    c = -s * (y - y0)
    xi = 2 * c / (-b - torch.sqrt(b * b - 4 * a * c))
    return torch.where(inside, xi * w + x0, y)


def flow_graph(folder, rng):
    import torch
    import vexa_export as vx
    L = vx.Layer
    layers = [
        L("Input", "z", [], ["z"]), L("Input", "h", [], ["h"]),
        L("Flip", "flip", ["z"], ["zf"], {0: [0]}),
        L("Split", "split", ["zf"], ["zf1", "zf2"]),
        L("Crop", "z0", ["zf1"], ["z0"], {1: 0, 3: -233, 4: 1}),
        L("Crop", "z1", ["zf2"], ["z1"], {1: 1, 3: -233, 4: 1}),
        L("PiecewiseRationalQuadraticTransform", "spline", ["h", "z1"], ["x1"]),
        L("Concat", "out", ["z0", "x1"], ["out"], {0: 0}),
    ]
    with open(os.path.join(folder, "flow.param.txt"), "w") as f:
        f.write(vx.param_text(layers))
    with open(os.path.join(folder, "flow.bin.raw"), "wb") as f:
        f.write(vx.weight_blob(layers))
    lines = []
    for t in (1, 7, 40):
        z = rng.uniform(-6, 6, (2, t)).astype(np.float32)
        h = rng.standard_normal((t, 29)).astype(np.float32)
        zf = torch.flip(torch.tensor(z, dtype=torch.float64), [0])
        x1 = inverse_spline_torch(torch, torch.tensor(h, dtype=torch.float64), zf[1])
        expected = torch.stack([zf[0], x1])
        lines.append(" ".join(["flow", str(t), values_text(z), values_text(h), values_text(expected.numpy())]))
    return lines


def cases(folder):
    import torch
    rng = np.random.default_rng(1234)
    lines = []
    flips = [
        ((7,), [0]), ((7,), [-1]),
        ((13, 7), [0]), ((13, 7), [1]), ((13, 7), [0, 1]), ((13, 7), [-2]),
        ((3, 13, 7), [0]), ((3, 13, 7), [1]), ((3, 13, 7), [-1]), ((3, 13, 7), [0, 2]),
        ((5, 3, 13, 7), [0]), ((5, 3, 13, 7), [1]), ((5, 3, 13, 7), [2]), ((5, 3, 13, 7), [-1]),
        ((5, 3, 13, 7), [0, 1, 2, 3]), ((2, 29, 1), [1, -1]),
    ]
    for shape, axes in flips:
        x = torch.tensor(rng.standard_normal(shape).astype(np.float32))
        lines.append(case_line("flip", shape, axes, x, torch.flip(x, axes)))
    for t in (1, 2, 3, 9, 40):
        for c in (1, 3):
            x = torch.tensor(rng.standard_normal((c, t, 2 * WINDOW + 1)).astype(np.float32))
            lines.append(case_line("relk", x.shape, [], x, relative_k(torch, x)))
            x = torch.tensor(rng.standard_normal((c, t, t)).astype(np.float32))
            lines.append(case_line("relv", x.shape, [], x, relative_v(torch, x)))
    # A row wider than T: the layer reads the first T columns.
    x = torch.tensor(rng.standard_normal((2, 7, 13)).astype(np.float32))
    lines.append(case_line("relv", x.shape, [], x, relative_v(torch, x)))
    lines += attention_graph(folder, rng)
    lines += flow_graph(folder, rng)
    print("\n".join(lines))


def knots(unnormalised):
    logits = unnormalised * (1.0 / np.sqrt(192.0))
    logits = np.exp(logits - logits.max(axis=1, keepdims=True))
    share = logits / logits.sum(axis=1, keepdims=True)
    share = MIN_SHARE + (1 - MIN_SHARE * BINS) * share
    cum = np.concatenate([np.zeros((share.shape[0], 1)), np.cumsum(share, axis=1)], axis=1)
    cum = 2 * BOUND * cum - BOUND
    cum[:, 0] = -BOUND
    cum[:, -1] = BOUND
    return cum


def forward_spline(params, x):
    """y = f(x), the forward rational-quadratic spline with linear tails."""
    params = params.astype(np.float64)
    x = x.astype(np.float64)
    cw = knots(params[:, :BINS])
    ch = knots(params[:, BINS:2 * BINS])
    boundary = np.log(np.expm1(1 - MIN_DERIVATIVE))
    inner = params[:, 2 * BINS:3 * BINS - 1]
    padded = np.concatenate([np.full((len(x), 1), boundary), inner, np.full((len(x), 1), boundary)], axis=1)
    deriv = MIN_DERIVATIVE + np.logaddexp(0, padded)
    rows = np.arange(len(x))
    k = np.clip((cw <= x[:, None]).sum(axis=1) - 1, 0, BINS - 1)
    x0, w = cw[rows, k], cw[rows, k + 1] - cw[rows, k]
    y0, h = ch[rows, k], ch[rows, k + 1] - ch[rows, k]
    s = h / w
    d0, d1 = deriv[rows, k], deriv[rows, k + 1]
    xi = (x - x0) / w
    num = h * (s * xi ** 2 + d0 * xi * (1 - xi))
    den = s + (d0 + d1 - 2 * s) * xi * (1 - xi)
    y = y0 + num / den
    outside = (x < -BOUND) | (x > BOUND)
    return np.where(outside, x, y)


def spline(path, count):
    data = np.fromfile(path, dtype="<f4")
    params = data[:count * 29].reshape(count, 29)
    y = data[count * 29:count * 30]
    x = data[count * 30:count * 31]
    print("%.9g" % np.abs(forward_spline(params, x) - y.astype(np.float64)).max())


if __name__ == "__main__":
    if sys.argv[1] == "cases":
        cases(sys.argv[2])
    else:
        spline(sys.argv[2], int(sys.argv[3]))
