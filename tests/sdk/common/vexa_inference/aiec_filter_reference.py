"""The AI echo filters' arithmetic in numpy, in the filters' own single
precision: feature compression, the mask-to-gain rules, smoothing, the
upper-band step and the PCEN features. aiec_networks.py renders whole
filters over a network's answers with these rules.

  aiec_filter_reference.py lines < cases
      For the filter test's scripted answers: one case a line, "KIND
      values..." with KIND feat, 105, amdf, mdf, 140, pcen or reset (the
      values of each are listed where it is read below); prints one line of
      results per case but reset, which clears the smoothing state.

Run with /usr/bin/python3.
"""
import sys

import numpy as np

f32 = np.float32


def cmag(re, im):
    s = (re * re + im * im) * f32(2.0 ** -12)
    return ((s.astype(np.float64) + 1e-12) ** 0.3).astype(f32)


def ratio(P, Q):
    num = np.sqrt(P) + f32(1e-10)
    den = (np.sqrt(Q) + f32(1e-10)) + f32(1e-10)
    g = num.astype(np.float64) / den.astype(np.float64)
    return np.where(np.isnan(g), 1e-10, np.clip(g, 1e-10, 1.0)).astype(f32)


def powerlaw(g):
    r = np.power(g, (g - f32(1)) ** 2 + f32(1)) / g
    return np.where(np.isnan(r), f32(1e-10), np.clip(r, f32(1e-10), f32(1)))


def limited(f, P, Q):
    return np.sqrt(np.minimum(f * f * P, Q) / (Q + f32(1e-10)))


def masked(a, b, er, ei):
    sr, si = a * er - b * ei, a * ei + b * er
    return sr * sr + si * si, er * er + ei * ei


def smooth(v, s):
    if v < f32(0.7):
        x = v * f32(1.4285714)
        m = f32(0.7) * (x * x * x)
    else:
        m = f32(0.7) + f32(0.3) * np.cbrt(f32(3.3333333) * v - f32(2.3333333))
    if m > f32(0.9):
        t, r = f32(1), f32(0.5)
    elif m >= f32(0.5):
        t, r = f32(1.7500001) * v - f32(0.57500005), f32(0.1)
    else:
        t, r = f32(0.3), f32(0.05)
    return f32(s + (t - s) * r)


def upper_step(v):
    if v > f32(0.9):
        return f32(0.5)
    if v >= f32(0.5):
        return f32(1.2500001) * v - f32(0.62500006)
    return f32(0)


def gains_140(M, ri, rr, er, ei, mode):
    """The 140m filter's 512 gains from the mask M and the residual R over
    the error spectrum E (the filter doubles E first)."""
    er, ei = f32(2) * er, f32(2) * ei
    sr, si = M * er + rr, M * ei + ri
    P, Q = sr * sr + si * si, er * er + ei * ei
    if mode == 1:
        return limited(powerlaw(ratio(P, Q)), P, Q)
    return np.sqrt(P / (Q + f32(1e-10)))


def pcen(fast, slow, weights, yr, yi, er, ei):
    """One frame of the PCEN features from the echo estimate Ŷ and the error
    E (512 bins each): (fast, slow, features), the averages carried."""
    V = np.concatenate([f32(2) * np.sqrt(yr * yr + yi * yi), f32(2) * np.sqrt(er * er + ei * ei)])
    fast = f32(0.92) * fast + f32(0.08) * V
    slow = f32(0.985) * slow + f32(0.015) * V
    S = fast.astype(np.float64) + 1e-10 + (slow.astype(np.float64) - fast) * weights
    P = np.sqrt(V * S ** -0.3 + 2) - 1.4142135
    with np.errstate(divide="ignore", invalid="ignore"):
        rat = np.where(V >= np.finfo(f32).tiny, P / V, 0)
    return fast, slow, np.concatenate([P[512:], P[:512], 2 * yi * rat[:512], 2 * yr * rat[:512],
                                       2 * ei * rat[512:], 2 * er * rat[512:]])


def lines():
    out = []
    state = {}
    for line in sys.stdin:
        t = line.split()
        if not t:
            continue
        kind, v = t[0], np.array([float(x) for x in t[1:]], dtype=f32)
        if kind == "feat":  # bins, then Y, X, E, Ŷ (re, im) of 513
            n, s = int(v[0]), v[1:].reshape(8, 513)
            rows = [np.where(np.arange(513) < n, cmag(s[2 * i], s[2 * i + 1]), 0)
                    for i in range(4)]
            out.append(np.concatenate(rows))
        elif kind == "105":  # count, v, mask 513, E re, E im (513)
            n, val = int(v[0]), v[1]
            m, er, ei = v[2:515], v[515:1028], v[1028:1541]
            Q = er * er + ei * ei
            g = np.ones(513, dtype=f32)
            g[:n] = limited(m, Q, Q)[:n]
            out.append(np.concatenate([[min(max(val * 10, 0), 1)], g]))
        elif kind in ("amdf", "mdf"):  # count, mode, v, mask 514, E re, E im (257)
            n, mode, val = int(v[0]), int(v[1]), v[2]
            a, b, er, ei = v[3:260], v[260:517], v[517:774], v[774:1031]
            P, Q = masked(a, b, er, ei)
            g = ratio(P, Q)
            gains = np.ones(max(n, 257), dtype=f32)
            if kind == "amdf":
                gains[:257] = limited(powerlaw(g), P, Q)
                gains[257:] = np.sum(gains[192:256], dtype=f32) / f32(64)
            else:
                s = state["s"] = smooth(val, state.get("s", f32(0)))
                f = (f32(1) if val > f32(0.8) else g) * (s if mode == 1 else f32(1))
                gains[:257] = limited(f, P, Q)
                if n > 257:
                    q = state["q"] = f32(0.5) * state.get("q", f32(0)) + upper_step(val)
                    gains[256:] = q * (np.sum(gains[192:256], dtype=f32) / f32(64))
            out.append(gains)
        elif kind == "140":  # count, mode, M, R im, R re, E re, E im (512)
            n, mode = int(v[0]), int(v[1])
            M, ri, rr, er, ei = v[2:].reshape(5, 512)
            out.append(np.concatenate([gains_140(M, ri, rr, er, ei, mode),
                                       np.full(n - 512, M[511])]))
        elif kind == "pcen":  # weights 1024, then per frame Ŷ re, Ŷ im, E re, E im (512)
            w, frames = v[:1024].astype(np.float64), v[1024:].reshape(-1, 4, 512)
            fast, slow = np.zeros(1024, dtype=f32), np.zeros(1024, dtype=f32)
            for yr, yi, er, ei in frames:
                fast, slow, features = pcen(fast, slow, w, yr, yi, er, ei)
                out.append(features)
        elif kind == "reset":
            state = {}
    for values in out:
        print(" ".join("%.9g" % x for x in values))


if __name__ == "__main__":
    if sys.argv[1] == "lines":
        lines()
