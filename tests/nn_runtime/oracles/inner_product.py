"""Case table of InnerProduct: float64 linear maps (the input flattened in
channel, depth, row, column order, or row by row for a 2-D input of width K)
followed by the fused activation; half weights as float16 values widened;
int8 as numpy of the layer's quantisation (round half away from zero,
saturate to +-127, exact int32 sums, factor 1 / (ws * is), bias, then the
activation). Every output count the x86 kernels block by (1 to 48), input
lengths 1 to 257, each input form and activation, and the models that must
not load or inputs that must not run."""

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32
U32 = np.uint32

OUTPUT_SIZE, HAS_BIAS, WEIGHT_COUNT, INT8_SCALE_MODE, ACT_TYPE, ACT_ARGS = 0, 1, 2, 8, 9, 10

ACT_ARGUMENTS = {0: None, 1: None, 2: [0.1], 3: [-0.5, 0.5], 4: None, 5: None,
                 6: [1.0 / 6.0, 0.5]}

OUTPUT_COUNTS = [1, 3, 4, 6, 8, 10, 12, 13, 16, 20, 24, 32, 48]
INPUT_LENGTHS = [1, 3, 5, 13, 64, 257]
BATCH_HEIGHTS = [1, 4, 6, 8, 16]
# Input forms: 1-D; 2-D rows of width K (a batch); 2-D whose w*h is K; 3-D and
# 4-D with channel gaps where the channel's size is not a multiple of 4.
FORMS = ["1d", "batch", "2d_flat", "3d", "4d"]


def activation(v, t, args):
    if t == 1:
        return np.maximum(v, 0)
    if t == 2:
        return np.where(v > 0, v, v * args[0])
    if t == 3:
        return np.minimum(np.maximum(v, args[0]), args[1])
    if t == 4:
        return 1.0 / (1.0 + np.exp(-np.clip(v, -88.3762589, 88.3762589)))
    if t == 5:
        return v * np.tanh(np.log1p(np.exp(v)))
    if t == 6:
        return v * np.minimum(np.maximum(args[0] * v + args[1], 0.0), 1.0)
    return v


def input_shape(form, K, rows):
    """The stored shape of an input holding K scalars per vector."""
    if form == "1d":
        return (K,)
    if form == "batch":
        return (rows, K)
    # Split K into factors so that w != K where K allows it.
    w = next((f for f in (5, 4, 3, 2) if K % f == 0 and K != f), 1)
    rest = K // w
    if form == "2d_flat":
        return (w, rest) if rest != K or K == 1 else (rest, w)
    if form == "3d":
        return (rest, 1, w)
    h = next((f for f in (3, 2) if rest % f == 0 and rest != f), 1)
    return (rest // h, h, 1, w)


def params_of(N, K, bias, act, int8=False):
    p = {OUTPUT_SIZE: N, HAS_BIAS: int(bias), WEIGHT_COUNT: N * K, ACT_TYPE: act}
    if ACT_ARGUMENTS[act] is not None:
        p[ACT_ARGS] = [float(a) for a in ACT_ARGUMENTS[act]]
    if int8:
        p[INT8_SCALE_MODE] = 1
    return p


def as_rows(x, form, K):
    return x.reshape(-1, K) if form == "batch" else x.reshape(1, K)


def shape_top(top, form):
    return top if form == "batch" else top.reshape(-1)


def fp32_case(name, N, K, form, act, bias, seed, rows=1, weight_form="float32", large=False,
              big_weight=False):
    rng = np.random.default_rng(seed)
    # Weights a half holds exactly, so that the classes that keep half
    # weights (fp16_storage, on by default) compute the same sums.
    W = rng.uniform(-1, 1, (N, K)).astype(np.float16).astype(F32)
    if big_weight:
        # Beyond the half range: the layer must keep fp32 weights.
        W[0, 3] = W[N - 1, K - 4] = 70000.0
    b = rng.uniform(-1, 1, N).astype(F32)
    x = rng.uniform(-1, 1, input_shape(form, K, rows)).astype(F32)
    X = as_rows(x, form, K).astype(np.float64)
    W64 = W.astype(np.float64)
    s = X @ W64.T + (b.astype(np.float64) if bias else 0.0)
    top = activation(s, act, ACT_ARGUMENTS[act])
    # The sum's rounding grows with the magnitudes of its terms; the
    # activations add a few roundings of their own.
    bound = 1e-5 * (np.abs(X) @ np.abs(W64).T) + 1e-6 * np.abs(top) + 1e-6
    weights = [(W, weight_form)] + ([b] if bias else [])
    return Case(name, "InnerProduct", [x], shape_top(top, form).astype(F32),
                params=params_of(N, K, bias, act), weights=weights, check=("bound", 1),
                x86=("bound", 2), bound=shape_top(bound, form), large=large)


def round_away(v):
    v = np.asarray(v, dtype=np.float64)
    return np.sign(v) * np.floor(np.abs(v) + 0.5)


def quantize(x, scale):
    """int8 of x * scale as the layer does it: the product in single
    precision, saturated to +-127, rounded half away from zero."""
    v = (np.asarray(x, F32) * F32(scale)).astype(F32)
    return round_away(np.clip(v, -127, 127)).astype(np.int64)


def int8_case(name, N, K, form, act, bias, seed, rows=1, stored_int8=False, zero_scale=None):
    rng = np.random.default_rng(seed)
    W = rng.uniform(-1, 1, (N, K)).astype(F32)
    ws = (127.0 / np.max(np.abs(W), axis=1) * rng.uniform(0.5, 1.0, N)).astype(F32)
    if zero_scale is not None:
        ws[zero_scale] = 0
    input_scale = F32(60.0)
    b = rng.uniform(-1, 1, N).astype(F32)
    # Some inputs beyond 127 / input_scale saturate.
    x = rng.uniform(-3, 3, input_shape(form, K, rows)).astype(F32)
    Wq = np.stack([quantize(W[p], ws[p]) for p in range(N)])
    Xq = quantize(as_rows(x, form, K), input_scale)
    sums = Xq @ Wq.T
    assert np.abs(sums).max(initial=0) < 2**31
    with np.errstate(divide="ignore"):
        factor = np.where(ws == 0, F32(0), F32(1) / (ws * input_scale)).astype(F32)
    v = (sums.astype(F32) * factor).astype(F32)
    if bias:
        v = (v + b).astype(F32)
    top = activation(v.astype(np.float64), act, ACT_ARGUMENTS[act])
    # Sums exact; the factor and the bias within an ulp or two each, the
    # vector activations a few more.
    bound = 2.5e-7 * (np.abs(v) + 1e-30) * 2 + 1e-6 * np.abs(top) + 1e-7
    weights = [(Wq, "int8") if stored_int8 else (W, "float32")]
    if bias:
        weights.append(b)
    weights += [ws, np.array([input_scale], F32)]
    return Case(name, "InnerProduct", [x], shape_top(top, form).astype(F32),
                params=params_of(N, K, bias, act, int8=True), weights=weights,
                check=("bound", 1), x86=("bound", 2), bound=shape_top(bound, form))


def refused(name, params, weights, bottom, expect="load"):
    return Case(name, "InnerProduct", [bottom], None, params=params, weights=weights,
                expect=expect)


@fixture("inner_product")
def inner_product_cases():
    cases = []
    # Every output count, each with several input lengths, input forms and
    # activations, so that every block size and remainder of the kernels
    # meets each form.
    step = 0
    for N in OUTPUT_COUNTS:
        for j in range(3):
            K = INPUT_LENGTHS[(step + 2 * j) % len(INPUT_LENGTHS)]
            form = FORMS[(step + j) % len(FORMS)]
            act = (step + j) % 7
            rows = BATCH_HEIGHTS[(step + j) % len(BATCH_HEIGHTS)]
            bias = (step + j) % 3 != 0
            cases.append(fp32_case("fp32_N%d_K%d_%s_act%d%s" % (
                N, K, form if form != "batch" else "batch%d" % rows, act,
                "" if bias else "_nobias"), N, K, form, act, bias, 100 + step * 3 + j, rows))
        step += 1
    # Every batch height (row packings 1, 4, 8 and 16) against output counts
    # grouped by 16, 8, 4 and 1: every batched variant.
    for i, rows in enumerate(BATCH_HEIGHTS):
        for N in (8, 13, 16, 20, 48):
            cases.append(fp32_case("fp32_batch%d_N%d" % (rows, N), N, 13, "batch", i % 7, True,
                                   300 + i * 4 + N, rows))
    # Input lengths of 11 (a block of 8, none of 4, three single inputs)
    # and batches of 13 rows (no row packing) at every output grouping.
    for i, N in enumerate((1, 4, 8, 10, 12, 13, 16, 24)):
        form = FORMS[i % len(FORMS)]
        cases.append(fp32_case("fp32_K11_N%d_%s_act%d" % (N, form, i % 7), N, 11, form, i % 7,
                               i % 2 == 0, 350 + i, rows=13))
    for i, N in enumerate((8, 12, 13)):
        cases.append(fp32_case("fp32_batch13_K11_N%d" % N, N, 11, "batch", (i + 3) % 7, True,
                               370 + i, rows=13))
    # Half weights (stored as float16 in the model).
    for i, (N, K, form) in enumerate([(16, 64, "1d"), (13, 29, "batch"), (32, 7, "3d")]):
        cases.append(fp32_case("fp16_weights_N%d_K%d_%s" % (N, K, form), N, K, form, 1, True,
                               400 + i, rows=6, weight_form="float16"))
    # Batches of several row groups of 8 against half weights grouped by 8:
    # runs of three and two output blocks (40 outputs), and two and two
    # (32), with the activation in the registers (ReLU) and after the store.
    for i, (rows, N, K, act) in enumerate([(24, 40, 29, 1), (16, 32, 13, 4)]):
        cases.append(fp32_case("fp16_weights_batch%d_N%d_K%d_act%d" % (rows, N, K, act), N, K,
                               "batch", act, True, 420 + i, rows=rows, weight_form="float16"))
    # Inputs too long for a run's weights to stay cached: taken in chunks of
    # the inputs (three here), the row groups in batches (nine groups of 8).
    for i, (kind, weight_form, act) in enumerate([("fp16", "float16", 1),
                                                   ("fp32", "float32", 3)]):
        cases.append(fp32_case("%s_weights_batch72_N40_K600_act%d" % (kind, act), 40, 600,
                               "batch", act, i == 0, 430 + i, rows=72, weight_form=weight_form))
    # A weight beyond the half range: whatever storage the layer picks, the
    # result is the single-precision one.
    cases.append(fp32_case("weight_beyond_half_range", 16, 13, "1d", 0, False, 450,
                           big_weight=True))
    # int8: quantised at load or stored, every output form, saturating
    # inputs, a zero weight scale, every activation.
    int8_rows = [
        (16, 64, "1d", 0, True, False, None, 1),
        (16, 13, "batch", 1, True, False, None, 8),
        (16, 13, "batch", 2, False, True, None, 6),
        (12, 29, "1d", 3, True, False, 5, 1),
        (8, 5, "3d", 4, True, True, None, 1),
        (13, 257, "batch", 5, True, False, None, 4),
        (24, 7, "2d_flat", 6, False, False, 0, 1),
        (32, 64, "batch", 1, True, True, None, 16),
        (3, 1, "1d", 0, True, False, None, 1),
        (48, 13, "4d", 3, True, False, None, 1),
    ]
    for i, (N, K, form, act, bias, stored, zero, rows) in enumerate(int8_rows):
        cases.append(int8_case("int8_N%d_K%d_%s_act%d%s%s%s" % (
            N, K, form if form != "batch" else "batch%d" % rows, act, "" if bias else "_nobias",
            "_stored" if stored else "", "_zero_scale" if zero is not None else ""),
            N, K, form, act, bias, 500 + i, rows=rows, stored_int8=stored, zero_scale=zero))

    # Models that must not load, inputs that must not run.
    rng = np.random.default_rng(7)
    w12 = rng.uniform(-1, 1, 12).astype(F32)
    x4 = rng.uniform(-1, 1, 4).astype(F32)
    scales = [np.ones(3, F32), np.ones(1, F32)]
    cases += [
        refused("output_size_0", {OUTPUT_SIZE: 0, WEIGHT_COUNT: 12}, [(w12, "float32")], x4),
        refused("weight_count_not_a_multiple", {OUTPUT_SIZE: 5, WEIGHT_COUNT: 12},
                [(w12, "float32")], x4),
        refused("int8_weights_without_scale_mode", {OUTPUT_SIZE: 3, WEIGHT_COUNT: 12},
                [(np.arange(12) - 6, "int8")], x4),
        refused("int8_scales_missing", {OUTPUT_SIZE: 3, WEIGHT_COUNT: 12, INT8_SCALE_MODE: 1},
                [(w12, "float32"), np.ones(3, F32)], x4),
        refused("leaky_relu_without_slope", {OUTPUT_SIZE: 3, WEIGHT_COUNT: 12, ACT_TYPE: 2},
                [(w12, "float32")], x4),
        refused("clip_with_one_argument",
                {OUTPUT_SIZE: 3, WEIGHT_COUNT: 12, ACT_TYPE: 3, ACT_ARGS: [0.0]},
                [(w12, "float32")], x4),
        refused("hard_swish_with_one_argument",
                {OUTPUT_SIZE: 3, WEIGHT_COUNT: 12, ACT_TYPE: 6, ACT_ARGS: [0.2]},
                [(w12, "float32")], x4),
        refused("int8_sums_not_exact", {OUTPUT_SIZE: 1, WEIGHT_COUNT: 131072, INT8_SCALE_MODE: 1},
                [(np.ones(131072, np.int64), "int8")] + scales[1:] * 2, x4),
        refused("input_longer_than_K", {OUTPUT_SIZE: 3, WEIGHT_COUNT: 12}, [(w12, "float32")],
                rng.uniform(-1, 1, 5).astype(F32), expect="forward"),
        refused("2d_input_neither_rows_nor_K", {OUTPUT_SIZE: 3, WEIGHT_COUNT: 12},
                [(w12, "float32")], rng.uniform(-1, 1, (3, 3)).astype(F32), expect="forward"),
        refused("3d_input_short", {OUTPUT_SIZE: 3, WEIGHT_COUNT: 12}, [(w12, "float32")],
                rng.uniform(-1, 1, (2, 1, 3)).astype(F32), expect="forward"),
        refused("int8_input_longer_than_K",
                {OUTPUT_SIZE: 3, WEIGHT_COUNT: 12, INT8_SCALE_MODE: 1},
                [(w12, "float32")] + scales, rng.uniform(-1, 1, 13).astype(F32),
                expect="forward"),
    ]
    # Benchmark-sized shapes for the plain build.
    cases.append(fp32_case("fp32_large_1d", 256, 1024, "1d", 1, True, 900, large=True))
    cases.append(fp32_case("fp32_large_batch", 64, 257, "batch", 5, True, 901, rows=64,
                           large=True))
    return cases


def half_truncated(bits):
    """float32 patterns to half patterns toward zero: exponent rebased and
    the top 10 fraction bits kept, subnormal halves shifted out of the full
    significand, 65536 and up the largest finite half, a NaN quiet with the
    next 9 fraction bits."""
    out = []
    for b in np.asarray(bits, U32).reshape(-1).tolist():
        sign = (b >> 16) & 0x8000
        e = (b >> 23) & 0xFF
        m = b & 0x7FFFFF
        if e == 255:
            h = 0x7C00 | ((0x200 | (m >> 13)) if m else 0)
        elif e >= 143:
            h = 0x7BFF
        elif e >= 113:
            h = ((e - 112) << 10) | (m >> 13)
        elif e == 0:
            h = 0
        else:
            h = (0x800000 | m) >> (126 - e)
        out.append(sign | h)
    return np.array(out, U32).reshape(np.shape(bits))


def half_rounded(bits):
    """float32 patterns to half patterns, nearest even (numpy), a NaN quiet
    with the next 9 fraction bits."""
    with np.errstate(over="ignore", invalid="ignore"):
        halves = bits.view(F32).astype(np.float16).view(np.uint16).astype(U32)
    nan = (bits & 0x7FFFFFFF) > 0x7F800000
    quiet = (bits >> 16 & 0x8000) | 0x7E00 | (bits >> 13 & 0x1FF)
    return np.where(nan, quiet, halves)


# Weights whose truncated and rounded halves differ, subnormal halves, a
# quiet NaN with a payload, infinities, zeros of both signs, a float
# subnormal and the largest halves.
HALF_SPECIALS = [1.000732421875, -1.000732421875, 1 + 8191 * 2.0**-23, 1e-6, -1e-6,
                 3 * 2.0**-25, 0.75 * 2.0**-24, 0.1, 65504.0, 65519.0, -65519.0,
                 np.inf, -np.inf, 0.0, -0.0, 1e-40]
QUIET_NAN_BITS = 0x7FC12345


def half_weights_case(name, N, K, seed, extra=()):
    rng = np.random.default_rng(seed)
    # Random signs and magnitudes from 2^-30 to 2^15, full mantissas.
    W = (rng.choice([-1.0, 1.0], (N, K)) *
         np.exp2(rng.uniform(-30, 15.9, (N, K)))).astype(F32)
    flat = W.reshape(-1)
    specials = np.array(HALF_SPECIALS + list(extra), F32)
    # Each special once in the first input columns and once in the last,
    # so that it meets whole blocks and the remainder.
    for j, v in enumerate(specials):
        flat[(j * K) % flat.size] = v
        flat[(j * K + K - 1) % flat.size] = v
    flat[(len(specials) * K + K // 2) % flat.size] = np.array(QUIET_NAN_BITS, U32).view(F32)
    bits = W.view(U32)
    finite = np.isfinite(W)
    with np.errstate(invalid="ignore"):
        magnitude = np.where(finite, np.abs(W), 0)
    grouped = half_truncated(bits).astype(F32)
    # Plain rows: one conversion of the whole matrix, which rounds all but
    # its last N·K mod 4 halves and truncates those.
    plain = half_rounded(bits).astype(F32)
    tail = N * K % 4
    if tail:
        plain.reshape(-1)[-tail:] = half_truncated(bits.reshape(-1)[-tail:]).astype(F32)
    if magnitude.max() >= 65536:
        grouped[:] = -1
    if magnitude.max() >= 65520:
        plain[:] = -1
    x = np.ones(K, F32)
    return Case(name, "InnerProduct", [x], [grouped, plain], params=params_of(N, K, False, 0),
                weights=[(W, "float32")])


@fixture("inner_product_half_weights")
def inner_product_half_weight_cases():
    # Output counts grouped by 16 and 8 (32), by 8 (24), by 4 (12) and not
    # at all (10); input lengths with and without a remainder after the
    # blocks, and shorter than a block (3).
    return [
        half_weights_case("N32_K11", 32, 11, 600),
        half_weights_case("N24_K13", 24, 13, 601),
        half_weights_case("N12_K6", 12, 6, 602),
        half_weights_case("N10_K5", 10, 5, 603),
        half_weights_case("N16_K3", 16, 3, 604),
        half_weights_case("N16_K16", 16, 16, 605),
        # Below 65536: grouped halves truncate to the largest; plain rows
        # would round to infinity and keep fp32.
        half_weights_case("near_the_limit_N16_K9", 16, 9, 606, extra=[65535.5, -65520.0]),
        # Beyond the half range: every form keeps fp32.
        half_weights_case("beyond_the_range_N16_K9", 16, 9, 607, extra=[70000.0, -1e9]),
    ]
