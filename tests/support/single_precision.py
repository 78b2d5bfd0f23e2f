"""Single-precision arithmetic for the oracles that render a kernel's order
of sums step by step: each operation rounds to float32 once, as the
processor's does.

    fma32(a, b, c)        a·b + c rounded once (a fused multiply-add)
    madd32(a, b, c, f)    fma32 when f, else (a·b rounded) + c rounded
    activate32(x, t, p)   the fused activation of type t with parameters p
"""

import ctypes
import ctypes.util

import numpy as np

F32 = np.float32


def fma32(a, b, c):
    """a·b + c with one rounding to float32. The product of two floats is
    exact in float64; the sum is rounded to odd in float64 (the nearest
    sum, moved one step towards the exact one when it is inexact and even),
    which then rounds to float32 exactly as the exact sum would."""
    p = np.asarray(a, np.float64) * np.asarray(b, np.float64)
    c64 = np.asarray(c, np.float64)
    s = p + c64
    back = s - p
    error = (p - (s - back)) + (c64 - back)
    fix = (error != 0) & ((s.view(np.int64) & 1) == 0)
    s = np.where(fix, np.nextafter(s, np.where(error > 0, np.inf, -np.inf)), s)
    return s.astype(F32)


def madd32(a, b, c, fused):
    if fused:
        return fma32(a, b, c)
    return np.asarray(c, F32) + np.asarray(a, F32) * np.asarray(b, F32)


def _libm_unary(name):
    """The C library's single-precision function `name` (expf, logf, tanhf)
    over an array, value by value."""
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    fn = getattr(libm, name)
    fn.restype = ctypes.c_float
    fn.argtypes = [ctypes.c_float]
    return lambda a: np.array([fn(float(v)) for v in np.ravel(a)], F32).reshape(np.shape(a))


def activate32(x, act, params):
    """The fused activation (types 1 to 6) in single precision, step by step
    as its definition reads; exp, log and tanh are the C library's float
    functions."""
    x = np.asarray(x, F32)
    p = [F32(v) for v in params]
    if act == 1:
        return np.where(x > 0, x, F32(0))
    if act == 2:
        return x * np.where(x > 0, F32(1), p[0])
    if act == 3:
        low = np.where(x > p[0], x, p[0])
        return np.where(low > p[1], p[1], low)
    if act == 4:
        limit = F32(88.37625885009766)
        t = np.minimum(np.maximum(x, -limit), limit)
        return F32(1) / (F32(1) + _libm_unary("expf")(-t))
    if act == 5:
        return x * _libm_unary("tanhf")(_libm_unary("logf")(_libm_unary("expf")(x) + F32(1)))
    if act == 6:
        lower = -p[1] / p[0]
        upper = lower + F32(1) / p[0]
        return np.where(x < lower, F32(0), np.where(x > upper, x, x * (p[0] * x + p[1])))
    return x
