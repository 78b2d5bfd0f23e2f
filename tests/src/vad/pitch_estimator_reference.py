"""The pitch estimator of the voice features written out from its description,
in plain double-precision Python (numpy only for the 4 x 4 solve of the gain
fit): high-pass, LPC weighting and whitening, decimation and smoothing, the
normalised correlations, the lag surface, peaks, half steps and quadratic
refinement, the score, and the two Gauss-Newton steps of the gain fit over
the pitch filter with its gain derivatives.

Reads 240-sample blocks of 8 kHz doubles (little-endian) on standard input
and prints four lags and four gains per block. Test-only."""
import math
import struct
import sys

import numpy as np

FRACTIONAL = [
    [-0.02239172458614, 0.06653315052934, -0.16515880017569, 0.60701333734125, 0.64671399919202, -0.20249000396417, 0.09926548334755, -0.04765933793109, 0.01754159521746],
    [-0.01985640750434, 0.05816126837866, -0.13991265473714, 0.44560418147643, 0.79117042386876, -0.20266133815188, 0.09585268418555, -0.04533310458084, 0.01654127246314],
    [-0.01463300534216, 0.0422988847506, -0.09897034715253, 0.28284326017787, 0.90385267956632, -0.16976950138649, 0.07704272393639, -0.03584218578311, 0.01295781500709],
    [-0.00764851320885, 0.02184035544377, -0.04985561057281, 0.13083306574393, 0.97545011664662, -0.10177807997561, 0.04400901776474, -0.02010737175166, 0.00719783432422],
    [0, 0, -1e-14, 1e-14, 0.99999999999999, 1e-14, -1e-14, 0, 0],
    [0.00719783432422, -0.02010737175166, 0.04400901776474, -0.10177807997562, 0.97545011664663, 0.13083306574393, -0.0498556105728, 0.02184035544377, -0.00764851320885],
    [0.0129578150071, -0.03584218578312, 0.0770427239364, -0.1697695013865, 0.90385267956634, 0.28284326017785, -0.09897034715252, 0.04229888475059, -0.01463300534216],
    [0.01654127246315, -0.04533310458085, 0.09585268418557, -0.2026613381519, 0.79117042386878, 0.4456041814764, -0.13991265473712, 0.05816126837865, -0.01985640750433],
]
DAMPER = [-0.07, 0.25, 0.64, 0.25, -0.07]
F = np.array([
    [0.67428571428571, -0.27142857142857, -0.14571428571429, 0.05142857142857],
    [-0.27142857142857, 0.65714285714286, -0.27142857142857, -0.05714285714286],
    [-0.14571428571429, -0.27142857142857, 0.67428571428571, -0.30857142857143],
    [0.05142857142857, -0.05714285714286, -0.30857142857143, 0.29714285714286],
])
WINDOW = [math.sin(3.14159265 * t * (0.00125 + t * 1.2152777777777777e-05)) ** 2
          for t in (k + 0.5 for k in range(240))]


def autocorrelation(x, order):
    return [sum(x[n] * x[n + i] for n in range(len(x) - i)) for i in range(order + 1)]


def levinson(r, order):
    a = [1.0] + [0.0] * order
    if r[0] < 1e-10:
        return a
    k = -r[1] / r[0]
    a[1] = k
    error = r[0] + k * r[1]
    for m in range(2, order + 1):
        d = r[m] + sum(a[i] * r[m - i] for i in range(1, m))
        k = -d / error
        old = a[:]
        for i in range(1, m):
            a[i] = old[i] + k * old[m - i]
        a[m] = k
        error += k * d
    return a


def all_pass(branch, f, state):
    for i, x in enumerate(branch):
        out = state[0] + f * x
        state[0] = x - f * out
        branch[i] = out


class Pitch:
    def __init__(self):
        self.highpass = [0.0, 0.0]  # s0, s1
        self.previous = [0.0] * 240
        self.weighted_state = [0.0] * 6  # newest first
        self.tail = [0.0] * 24
        self.history = [0.0] * 72
        self.upper = [[0.0], [0.0]]
        self.lower = [[0.0], [0.0]]
        self.last_input = 0.0

    def analyze(self, block):
        s0, s1 = self.highpass
        new = []
        for x in block:
            y = x + s1
            s1, s0 = 1.86864659625574 * y + s0 - 1.9952459171827 * x, -0.8836 * y + 0.996004 * x
            new.append(y)
        self.highpass = [s0, s1]
        b = self.previous + new
        self.previous = new
        weighted, whitened = [], []
        for n in range(4):
            e = [WINDOW[k] * b[60 + 60 * n + k] for k in range(240)]
            r = autocorrelation(e, 6)
            r[0] = 1.01 * r[0] + 1.0
            a = levinson(r, 6)
            ar = [a[i] * 0.9 ** i for i in range(7)]
            for s in range(60):
                i = 240 + 60 * n + s
                zeros = sum(a[j] * b[i - j] for j in range(7))
                y = zeros - sum(ar[j] * self.weighted_state[j - 1] for j in range(1, 7))
                self.weighted_state = [y] + self.weighted_state[:5]
                weighted.append(y)
                whitened.append(sum(ar[j] * b[i - j] for j in range(7)))
        v = self.tail + whitened
        self.tail = v[240:]
        l1, l2 = self.search(weighted)
        lags = [l1, l1, l2, l2]
        return lags, fit_gains(v, lags)

    def decimate(self, w):
        y = [self.last_input] + w[:-1]
        self.last_input = w[-1]
        odd, even = y[1::2], y[0::2]
        all_pass(odd, 0.0347, self.upper[0])
        all_pass(odd, 0.3826, self.upper[1])
        all_pass(even, 0.1544, self.lower[0])
        all_pass(even, 0.744, self.lower[1])
        return [even[n] + odd[n] for n in range(len(odd))]

    def search(self, w):
        d = self.history + self.decimate(w)
        for k in range(72, 192):
            d[k] += 0.75 * d[k - 1] - 0.25 * d[k - 2]
        self.history = d[120:]

        def correlations(base):
            c = []
            for j in range(65):
                lag = 8 + j
                delayed = [d[base + 72 - lag + n] for n in range(60)]
                c.append(sum(d[base + 72 + n] * delayed[n] for n in range(60)) /
                         math.sqrt(1e-13 + sum(x * x for x in delayed)))
            for i, f in ((0, 0.2), (1, 0.5), (2, 0.98), (64, 0.2), (63, 0.5), (62, 0.98)):
                c[i] *= f
            return c

        c1, c2 = correlations(0), correlations(60)
        surface = [0.0] * (23 * 69)
        for r in range(23):
            for c in range(69):
                l1 = c + 6
                l2 = l1 + 11 - r
                j1, j2 = l1 - 8, l2 - 8
                if not (0 <= j1 <= 64 and 0 <= j2 <= 64):
                    continue
                a = 1.0
                if l1 != l2:
                    q = (min(j1, j2) + 12) / (max(j1, j2) + 12)
                    m = {11: 0.2, 10: 0.9}.get(abs(l1 - l2), 1.0)
                    a = q * (2 - q) * m
                surface[69 * r + c] = a * (c1[j1] + c2[j2])
        order = [(11, c) for c in range(69)]
        for m in range(11):
            for c in range(69):
                order += [(m, c), (22 - m, c)]
        best, best_index = 0.0, 0
        for r, c in order:
            if surface[69 * r + c] > best:
                best, best_index = surface[69 * r + c], 69 * r + c

        def cell(p):
            return surface[p] if 0 <= p < len(surface) else 0.0

        def half(i):
            return (0.6008648410116 * (cell(i) + cell(i + 1)) - 0.12203175715679 * (cell(i - 1) + cell(i + 2))
                    + 0.02184247643159 * (cell(i - 2) + cell(i + 3)) - 0.0006755602864 * (cell(i - 3) + cell(i + 4)))

        threshold = 0.6 * best
        peaks = []
        for r in range(1, 22):
            columns = range(4, 54 + r) if r <= 11 else range(r - 7, 65)
            for c in columns:
                p = 69 * r + c
                v = cell(p)
                if len(peaks) < 10 and v > threshold and all(v > cell(p + o) for o in (-70, -69, 69, 70)):
                    peaks.append(p)
        if not peaks:
            r, c = divmod(best_index, 69)
            l1 = c + 6
            return min(max(2 * l1, 20), 140), min(max(2 * (l1 + 11 - r), 20), 140)

        # A point at (u, v) lag units from a cell p: twice its flat position
        # is 2 p + 140 u - 138 v; even ones are cells, odd ones half-way.
        def value(doubled):
            return cell(doubled // 2) if doubled % 2 == 0 else half((doubled - 1) // 2)

        winner, winner_score = None, None
        for p in peaks:
            l1 = p % 69 + 6
            l2 = l1 + 11 - p // 69
            centre = 2 * p
            moves = [(-0.5, 0.5), (-0.5, -0.5), (0.5, 0.5), (0.5, -0.5)]
            values = [half(p - 70), half(p - 1), half(p), half(p + 69)]
            if not all(cell(p) > x for x in values):
                chosen = values.index(max(values))
                du, dv = moves[chosen]
                centre += int(140 * du - 138 * dv)
                l1 += du
                l2 += dv

            def at(u, v):
                return value(centre + int(140 * u - 138 * v))
            C = at(0, 0)
            A, B, G, E = at(-0.5, 0.5), at(-0.5, -0.5), at(0.5, 0.5), at(0.5, -0.5)
            P1, P2, P3, P4 = at(-1, 0), at(1, 0), at(0, 1), at(0, -1)
            g1 = 0.5 * (G + E - A - B)
            g2 = 0.5 * (A + G - B - E)
            x = -0.5 * (G + B - A - E)
            t1 = 0.5 * (P1 + P2) - C
            t2 = 0.5 * (P3 + P4) - C
            e = 0.5 * (A + B + G + E - 4 * C - t1 - t2)
            q1, q2 = t1 + e, t2 + e
            peak = C
            if not (q1 > -1e-7 or q1 * q2 - x * x < 1e-7):
                s = 1 / math.sqrt(-q1)
                m1, m2 = s * g1, s * x
                z = (m1 * m2 - g2) / (m2 * m2 + q2)
                du, dv = 0.5 * s * (m1 - m2 * z), 0.5 * z
                if du * du + dv * dv > 1:
                    length = du * du + dv * dv
                    du, dv = du / length, dv / length
                peak = C + 0.5 * (g1 * du + g2 * dv)
                l1 += du
                l2 += dv
            score = peak * 0.85 ** math.log(l1 + l2)
            if winner is None or score > winner_score:
                winner, winner_score = (l1, l2), score
        return tuple(min(max(2 * l, 20.0), 140.0) for l in winner)


def pitch_filter(v, lags, gains):
    n_total = len(v)
    lag, gain, u = 50.0, 0.0, [0.0] * 4
    if lags[0] > 1.5 * lag or lags[0] < 0.67 * lag:
        lag, gain, u[0] = lags[0], gains[0], 1.0
    start_lag, start_gain = lag, gain
    history = [0.0] * n_total
    damper = [0.0] * 5
    dampers = [[0.0] * 5 for _ in range(4)]
    out = [0.0] * n_total
    derivatives = [[0.0] * n_total for _ in range(4)]
    state = {'i': 0, 'offset': 0, 'fraction': 0}

    def run(count, subframe):
        nonlocal damper
        taps = FRACTIONAL[state['fraction']]
        for _ in range(count):
            i = state['i']
            first = i - state['offset']
            p = sum(taps[t] * history[first + t] for t in range(9) if first + t >= 0)
            damper = [gain * p] + damper[:4]
            out[i] = v[i] - sum(DAMPER[j] * damper[j] for j in range(5))
            for k in range(subframe + 1):
                s = sum(taps[t] * derivatives[k][first + t] for t in range(9) if first + t >= 0)
                dampers[k] = [gain * s + u[k] * p] + dampers[k][:4]
                derivatives[k][i] = -sum(DAMPER[j] * dampers[k][j] for j in range(5))
            history[i] = v[i] + out[i]
            state['i'] = i + 1

    for k in range(4):
        from_lag = start_lag if k == 0 else lags[k - 1]
        from_gain = start_gain if k == 0 else gains[k - 1]
        for _ in range(5):
            lag += 0.2 * (lags[k] - from_lag)
            gain += 0.2 * (gains[k] - from_gain)
            u[k] = min(u[k] + 0.2, 1.0)
            if k > 0:
                u[k - 1] -= 0.2
            offset = math.floor(lag + 2.499999999999)
            fraction = math.floor(8 * (offset - lag - 1.5) - 9.999778782798785e-13)
            state['offset'], state['fraction'] = offset, min(max(fraction, 0), 7)
            run(12, k)
    run(n_total - state['i'], 3)
    return np.array(out), np.array(derivatives)


def fit_gains(v, lags):
    weight = 1.0 / sum(x * x for x in v)
    g = np.full(4, 0.27)
    for _ in range(2):
        out, derivatives = pitch_filter(v, lags, list(g))
        grad = weight * derivatives.dot(out) + 3 * F.dot(g)
        hessian = weight * derivatives.dot(derivatives.T) + 3 * F
        t = 1 / (1 - g)
        first = np.array([0.005, 0.005, 0.005, 0.00665])
        grad += first * t * t
        hessian[np.diag_indices(4)] += 2 * first * t ** 3
        g = g + np.linalg.solve(hessian, -grad)
        g = np.where(np.isnan(g), 0.0, np.clip(g, 0.0, 0.45))
    return list(g)


data = sys.stdin.buffer.read()
signal = struct.unpack('<%dd' % (len(data) // 8), data)
estimator = Pitch()
for start in range(0, len(signal) - 239, 240):
    lags, gains = estimator.analyze(list(signal[start:start + 240]))
    print(' '.join(repr(float(x)) for x in list(lags) + list(gains)))
