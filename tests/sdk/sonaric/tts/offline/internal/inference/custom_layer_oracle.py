"""Oracles of the offline voices' custom layers.

    custom_layer_oracle.py cases
        prints flip and relative-position cases, one per line:
        "<kind> <ndims> <shape...> <naxes> <axes...> <n> <input...> <m> <expected...>"
        (shapes in torch order, values exact float32 as decimal text), with
        torch.flip and torch.gather as the oracles.
    custom_layer_oracle.py spline FILE COUNT
        FILE holds COUNT rows of 29 float32 parameters, then COUNT values y,
        then the COUNT results x of the layer; prints the largest |f(x) - y|
        of the forward rational-quadratic spline in float64.

Run with /usr/bin/python3.
"""
import sys

import numpy as np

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


def cases():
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
        cases()
    else:
        spline(sys.argv[2], int(sys.argv[3]))
