"""The across-channel power of the AVX, FMA and AVX-512 LRN classes, bit for
bit: x · e^(-beta · ln(base)) in the steps of the vector logarithm and
exponential, each product and sum rounded to float32 (the AVX class) or each
multiply-add computed exactly and rounded once (the FMA and AVX-512 classes),
the exponential's scaling merged with the product by x: ((r + 1) + y·z)·s
unfused, (y·z + r)·s + s fused, s = 2^n · x. Every channel holds a multiple
of 8 values, so none takes the library's powf. lrn_power_test (in
pooling_reduction_layers_test.cc) runs these cases at those levels.

The "within_" cases: the within-channel region of the AVX-512 class, whose
window sums are partial sums in float32 (blocks of 64 positions in 16
lanes, then blocks of 8 in 8 lanes, then the rest one by one; the lane
sums folded by halves; the three added in that order), the base one
multiply-add (1 / n²) · (S · alpha) + bias and the power the C library's
powf.

The "exp_log_steps" fixture: the vector blocks of BNLL and ELU in the same
steps of the exponential and logarithm (elementwise_layers_test.cc)."""

import ctypes
from fractions import Fraction
import math

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32


def bits(u):
    return np.array([u], np.uint32).view(F32)[0]


EXP_UPPER, EXP_LOWER = bits(0x42B0C0A5), bits(0xC2B0C0A5)
LOG2E = bits(0x3FB8AA3B)
LN2_HIGH, LN2_LOW, LN2 = bits(0x3F318000), bits(0xB95E8083), bits(0x3F317218)
EXP_P = [bits(b) for b in (0x39506967, 0x3AB743CE, 0x3C088908, 0x3D2AA9C1, 0x3E2AAAAA,
                           0x3F000000)]
LOG_Q = [bits(b) for b in (0x3D9021BB, 0xBDEBD1B8, 0x3DEF251A, 0xBDFE5D4F, 0x3E11E9BF,
                           0xBE2AAE50, 0x3E4CCEAC, 0xBE7FFFFC, 0x3EAAAAAA)]
MIN_NORMAL, SQRT_HALF = bits(0x00800000), bits(0x3F3504F3)
ONE, HALF = F32(1), F32(0.5)


def round_f32(q):
    """The float32 nearest to the exact rational q, ties to even (normal and
    subnormal results; q is never beyond the float range here)."""
    if q == 0:
        return F32(0)
    sign, q = (-1, -q) if q < 0 else (1, q)
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if Fraction(2) ** e > q:
        e -= 1
    quantum = Fraction(2) ** max(e - 23, -149)
    m = math.floor(q / quantum)
    rest = q / quantum - m
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and m % 2 == 1):
        m += 1
    return F32(sign * float(m * quantum))


def fma(a, b, c):
    """a · b + c rounded once; an exact zero takes the sign IEEE gives it."""
    exact = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    if exact == 0:
        product_negative = (math.copysign(1, a) * math.copysign(1, b)) < 0
        if (a == 0 or b == 0) and c == 0 and product_negative == (math.copysign(1, c) < 0):
            return F32(-0.0) if product_negative else F32(0)
        return F32(0)
    return round_f32(exact)


class Steps:
    def __init__(self, fused):
        self.fused = fused

    def mul_add(self, a, b, c):
        return fma(a, b, c) if self.fused else F32(a * b) + c

    def log(self, u):
        v = max(u, MIN_NORMAL)
        raw = int(np.array([v], F32).view(np.uint32)[0])
        e = F32((raw >> 23) - 127)
        m = bits((raw & 0x807FFFFF) | 0x3F000000)
        if m < SQRT_HALF:
            x = (m - ONE) + m
        else:
            x = m - ONE
            e = e + ONE
        z = x * x
        p = LOG_Q[0]
        for q in LOG_Q[1:]:
            p = self.mul_add(p, x, q)
        if self.fused:
            y = p * (z * x)
            y = fma(e, LN2_LOW, y)
            y = fma(-HALF, z, y)
            return fma(e, LN2_HIGH, x + y)
        return (e * LN2 + x) + (p * x - HALF) * z

    def exp_poly(self, t):
        """The exponential's reduction and polynomial: the scale 2^n, r, r²
        and the polynomial y."""
        t = max(min(t, EXP_UPPER), EXP_LOWER)
        n = F32(math.floor(self.mul_add(t, LOG2E, HALF)))
        if self.fused:
            r = fma(-n, LN2_LOW, fma(-n, LN2_HIGH, t))
        else:
            r = t - n * LN2
        z = r * r
        y = EXP_P[0]
        for p in EXP_P[1:]:
            y = self.mul_add(y, r, p)
        scale = F32(0) if n < -126 else F32(math.ldexp(1.0, int(n)))
        return scale, r, z, y

    def exp_parts(self, t):
        """e^t as y · 2^n, y = 1 + r + y·r² summed as the form sums it."""
        scale, r, z, y = self.exp_poly(t)
        if self.fused:
            return fma(y, z, r) + ONE, scale
        return (r + ONE) + y * z, scale

    def scaled_exp(self, t, x):
        """x · e^t, the scaling merged with the product by x."""
        scale, r, z, y = self.exp_poly(t)
        s = scale * x
        if self.fused:
            return fma(fma(y, z, r), s, s)
        return ((r + ONE) + y * z) * s


def lrn_power(x, n, alpha, beta, bias, fused):
    """Region 0 on (c, h, w) float32: squares, window sums in increasing
    channel order from 0, base (alpha / n)·W + bias, then the power."""
    k = Steps(fused)
    c = x.shape[0]
    flat = x.reshape(c, -1)
    squares = flat * flat
    sums = np.zeros_like(squares)
    half = n // 2
    for q in range(c):
        for p in range(q - half, q + half + 1):
            if 0 <= p < c:
                sums[q] = sums[q] + squares[p]
    scale = F32(alpha) / F32(n)
    out = np.empty_like(flat)
    for q in range(c):
        for i in range(flat.shape[1]):
            base = k.mul_add(scale, sums[q, i], F32(bias))
            t = k.log(base) * -F32(beta)
            out[q, i] = k.scaled_exp(t, flat[q, i])
    return out.reshape(x.shape)


LIBM = ctypes.CDLL("libm.so.6")
LIBM.powf.argtypes = (ctypes.c_float, ctypes.c_float)
LIBM.powf.restype = ctypes.c_float


def powf(a, b):
    return F32(LIBM.powf(float(a), float(b)))


def fold_halves(lanes):
    """Lane i plus lane i + L/2, halving until one is left."""
    while len(lanes) > 1:
        half = len(lanes) // 2
        lanes = lanes[:half] + lanes[half:]
    return lanes[0]


def window_sum(values):
    """The partial sums of one window's n² squares, in table order."""
    n2 = len(values)
    k = 0
    wide = narrow = single = F32(0)
    if n2 >= 64:
        acc = np.zeros(16, F32)
        while k + 64 <= n2:
            for g in range(0, 64, 16):
                acc = acc + values[k + g:k + g + 16]
            k += 64
        wide = fold_halves(acc)
    if k + 8 <= n2:
        acc = np.zeros(8, F32)
        while k + 8 <= n2:
            acc = acc + values[k:k + 8]
            k += 8
        narrow = fold_halves(acc)
    for v in values[k:]:
        single = single + v
    return (wide + narrow) + single


def lrn_within(x, n, alpha, beta, bias):
    """Region 1 on (c, h, w) float32: a window rows y − n/2 … y + n − n/2 − 1
    and the same columns, zeros beyond the edges."""
    c, h, w = x.shape
    padded = np.zeros((c, h + n - 1, w + n - 1), F32)
    padded[:, n // 2:n // 2 + h, n // 2:n // 2 + w] = x * x
    area = F32(1) / F32(n * n)
    out = np.empty_like(x)
    for q in range(c):
        for y in range(h):
            for x0 in range(w):
                s = window_sum(padded[q, y:y + n, x0:x0 + n].reshape(-1))
                base = fma(area, s * F32(alpha), F32(bias))
                out[q, y, x0] = x[q, y, x0] * powf(base, -F32(beta))
    return out


@fixture("lrn_power")
def lrn_power_cases():
    cases = []
    rng = np.random.default_rng(1110)
    for shape, n, alpha, beta, bias in (((7, 4, 6), 5, 1.0, 0.75, 1.0),
                                        ((16, 2, 8), 3, 2e-4 * 100, 0.6, 2.0),
                                        ((5, 3, 8), 4, 3.0, 1.5, 0.5)):
        x = (rng.standard_normal(shape) * 3.0).astype(F32)
        flat = x.reshape(-1)
        flat[:6] = (0.0, -0.0, 1e-20, -1e-20, 40.0, -40.0)
        for fused in (False, True):
            top = lrn_power(x, n, alpha, beta, bias, fused)
            cases.append(Case("%s_%dx%dx%d_n%d" % (("fused" if fused else "unfused",) + shape
                                                    + (n,)), "LRN", [x], top,
                              params={0: 0, 1: n, 2: alpha, 3: beta, 4: bias},
                              check=("bits",), x86=("bits",)))
    # 4, 9, 25, 81 and 144 window positions: the values one by one, one
    # 8-lane block and one, three blocks and one, a 64-block, two 8-lane
    # blocks and one, two 64-blocks and two 8-lane blocks.
    for n, alpha, beta, bias in ((2, 1.0, 0.75, 1.0), (3, 2.0, 0.6, 1.5), (5, 1.0, 0.75, 1.0),
                                 (9, 0.5, 1.25, 0.75), (12, 3.0, 0.75, 2.0)):
        x = (rng.standard_normal((2, 7, 13)) * 3.0).astype(F32)
        cases.append(Case("within_n%d" % n, "LRN", [x], lrn_within(x, n, alpha, beta, bias),
                          params={0: 1, 1: n, 2: alpha, 3: beta, 4: bias},
                          check=("bits",), x86=("bits",)))
    # Rows of 21: one run of 16 neighbouring windows and 5 alone.
    for n, alpha, beta, bias in ((3, 2.0, 0.6, 1.5), (9, 0.5, 1.25, 0.75)):
        x = (rng.standard_normal((2, 5, 21)) * 3.0).astype(F32)
        cases.append(Case("within_w21_n%d" % n, "LRN", [x], lrn_within(x, n, alpha, beta, bias),
                          params={0: 1, 1: n, 2: alpha, 3: beta, 4: bias},
                          check=("bits",), x86=("bits",)))
    return cases


def vector_max(a, b):
    """The vector maximum: b where a is not above it (equal values, NaN)."""
    return a if a > b else b


def vector_min(a, b):
    return a if a < b else b


def bnll_block(x, k):
    """max(x, 0) + ln(2^n · y + 1) with e^−|x| = 2^n · y, the + 1 on the
    exponential's last multiply-add."""
    y, scale = k.exp_parts(-abs(x))
    return vector_max(x, F32(0)) + k.log(k.mul_add(y, scale, ONE))


def elu_block(x, alpha, k):
    """alpha · (2^n · y − 1) + max(x, 0) with e^min(x, 0) = 2^n · y, each
    step a multiply-add."""
    y, scale = k.exp_parts(vector_min(x, F32(0)))
    e_minus_one = fma(y, scale, -ONE) if k.fused else y * scale - ONE
    return k.mul_add(e_minus_one, alpha, vector_max(x, F32(0)))


@fixture("exp_log_steps")
def exp_log_steps_cases():
    """The vector blocks of the x86 BNLL and ELU classes in their float32
    steps, fused (FMA, AVX-512) and unfused (SSE2, AVX); channels of 32
    values, whole blocks at every width."""
    cases = []
    rng = np.random.default_rng(1120)
    x = (rng.standard_normal((2, 4, 8)) * 6.0).astype(F32)
    flat = x.reshape(-1)
    flat[:12] = (0.0, -0.0, 1e-20, -1e-20, 20.0, -20.0, 87.0, -87.0, 88.5, -88.5, 100.0,
                 -100.0)
    for fused in (False, True):
        k = Steps(fused)
        form = "fused" if fused else "unfused"
        bnll = np.array([bnll_block(v, k) for v in flat], F32).reshape(x.shape)
        cases.append(Case(form + "_bnll", "BNLL", [x], bnll, check=("bits",), x86=("bits",)))
        for alpha in (0.1, 1.5):
            elu = np.array([elu_block(v, F32(alpha), k) for v in flat], F32).reshape(x.shape)
            cases.append(Case("%s_elu_%g" % (form, alpha), "ELU", [x], elu, params={0: alpha},
                              check=("bits",), x86=("bits",)))
    return cases
