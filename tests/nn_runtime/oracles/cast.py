"""Conversions of the Cast classes, for the test that runs each class on
whole rows (requantize_cast_layers_test.cc). Scalars travel as float32 bit
patterns; 16-bit and 8-bit ones as their values. Each row has n mod 16 = 15
scalars: a group of 8, one of 4 and 3 more after the groups of 16, so that
every class's narrower groups and last scalars take part.

  fp16_to_fp32    all 65,536 half patterns: numpy's float32 of each (a
                  signalling NaN stays signalling here; the processor's
                  conversion sets the quiet bit)
  fp32_to_16      10^6 random patterns and every half boundary (each half
                  value, the midpoints between neighbours and one float
                  either side): tops [half by numpy astype(float16), nearest
                  even with subnormals; bfloat16 truncated, a NaN kept quiet;
                  bfloat16 rounded by the AVX-512 BF16 rule; half truncated
                  toward zero without subnormals]
  int8_to_fp32    all 256 bytes
  bf16_to_fp32    all 65,536 bfloat16 patterns"""

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32
U32 = np.uint32


def with_tail(a, last=None):
    """Extends a row so that its length is 15 more than a multiple of 16,
    ending in `last` (values whose rules differ there) when given."""
    last = a[:0] if last is None else np.asarray(last, a.dtype)
    extra = (15 - len(a) - len(last)) % 16
    return np.concatenate([a, a[:extra], last])


def half_rounded(bits):
    """float32 patterns to half patterns, nearest even (numpy), a NaN as the
    processor gives it: sign, quiet bit, the next 9 fraction bits."""
    with np.errstate(over="ignore", invalid="ignore"):
        halves = bits.view(F32).astype(np.float16).view(np.uint16).astype(U32)
    nan = (bits & 0x7FFFFFFF) > 0x7F800000
    quiet = (bits >> 16 & 0x8000) | 0x7E00 | (bits >> 13 & 0x1FF)
    return np.where(nan, quiet, halves)


def half_truncated(bits):
    """float32 patterns to half patterns by the generic rule, from the values:
    the largest normal half not above the magnitude, a signed zero below
    2^-14, infinity from 65536, a NaN as 0x7E00 with its sign."""
    sign = bits >> 16 & 0x8000
    normals = np.arange(0x0400, 0x7C00, dtype=np.uint16)
    with np.errstate(invalid="ignore"):
        magnitude = (bits & 0x7FFFFFFF).view(F32).astype(np.float64)
        below = np.searchsorted(normals.view(np.float16).astype(np.float64), magnitude,
                                side="right")
        out = np.where(magnitude < 2.0 ** -14, 0,
                       np.where(magnitude >= 65536.0, 0x7C00,
                                normals[np.maximum(below - 1, 0)].astype(U32)))
    out = np.where(np.isnan(magnitude), 0x7E00, out)
    return (sign | out).astype(U32)


def bf16_truncated(bits):
    nan = (bits & 0x7FFFFFFF) > 0x7F800000
    return (bits >> 16) | np.where(nan, 0x40, 0).astype(U32)


def bf16_rounded(bits):
    b = bits.astype(np.uint64)
    rounded = (b + 0x7FFF + (b >> 16 & 1)) >> 16
    nan = (bits & 0x7FFFFFFF) > 0x7F800000
    zero_exponent = (bits & 0x7F800000) == 0
    out = np.where(nan, (bits >> 16) | 0x40, rounded.astype(U32))
    return np.where(zero_exponent, bits >> 16 & 0x8000, out).astype(U32)


def as_values(a):
    return a.astype(np.float64).astype(F32)


@fixture("cast_conversions")
def cast_cases():
    rng = np.random.default_rng(28108)
    cases = []
    # The last scalars: a signalling NaN (the processor quietens it) and a
    # subnormal.
    halves = with_tail(np.arange(65536, dtype=np.uint16), [0x7D01, 0x0001, 0xFC01])
    cases.append(Case("fp16_to_fp32", "Cast", [as_values(halves)],
                      halves.view(np.float16).astype(F32)))

    # Half boundaries: every finite half value as float32, the midpoints
    # between neighbours (exact in float32) and a float either side.
    finite = np.arange(0x7C00, dtype=np.uint16).view(np.float16).astype(np.float64)
    mids = (finite[:-1] + finite[1:]) / 2
    points = np.concatenate([finite, mids, [65504.0, 65519.0, 65520.0, 2.0 ** -24, 2.0 ** -25]])
    points = points.astype(F32)
    near = np.concatenate([points, np.nextafter(points, F32(np.inf)),
                           np.nextafter(points, F32(-np.inf))]).view(U32)
    near = np.concatenate([near, near | 0x80000000])
    # Random patterns: most with exponents around the half range, the rest
    # anywhere (NaNs and infinities included), and NaNs whose only fraction
    # bits lie in the lower half.
    around = rng.integers(0, 1 << 32, size=700000, dtype=np.uint64).astype(U32)
    around = (around & 0x807FFFFF) | (rng.integers(95, 150, size=around.size).astype(U32) << 23)
    anywhere = rng.integers(0, 1 << 32, size=300000, dtype=np.uint64).astype(U32)
    specials = np.array([0x7F800001, 0xFF800001, 0x7FC00000, 0x7FFFFFFF, 0x7F7FFFFF, 0x00000001,
                         0x00400000, 0x80000000, 0x3F80C000, 0x3F808000, 0x3F818000], U32)
    # The last scalars: 0.3, 1.000732421875 and 2^-24, which the processor
    # rounds up and the generic rule truncates.
    bits = with_tail(np.concatenate([specials, near, around, anywhere]).astype(U32),
                     [0x3E99999A, 0x3F801800, 0x33800000])
    cases.append(Case("fp32_to_16", "Cast", [bits.view(F32)],
                      [as_values(half_rounded(bits)), as_values(bf16_truncated(bits)),
                       as_values(bf16_rounded(bits)), as_values(half_truncated(bits))]))

    bytes_ = with_tail(np.arange(-128, 128, dtype=np.int8))
    cases.append(Case("int8_to_fp32", "Cast", [as_values(bytes_)], bytes_.astype(F32)))
    bf16 = with_tail(np.arange(65536, dtype=np.uint32))
    cases.append(Case("bf16_to_fp32", "Cast", [as_values(bf16)], (bf16 << 16).view(F32)))
    return cases
