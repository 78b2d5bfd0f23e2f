"""Case table of MatMul: torch.matmul in float64 over every row of the rank
table (1-D with 1-D up to 4-D with 4-D, broadcast extents of 1 on either
side), transpose_b on and off, odd sizes; the sums' rounding bound is
1e-5 times |A|·|B|."""

import numpy as np

from vexa_export import Case, fixture

F32 = np.float32


def matmul_case(name, a_shape, b_shape, seed, transpose_b=0):
    import torch
    rng = np.random.default_rng(seed)
    a = rng.uniform(-1, 1, a_shape).astype(F32)
    b = rng.uniform(-1, 1, b_shape).astype(F32)
    tb = torch.from_numpy(b.astype(np.float64))
    tb_abs = torch.from_numpy(np.abs(b.astype(np.float64)))
    if transpose_b and b.ndim >= 2:
        tb, tb_abs = tb.transpose(-1, -2), tb_abs.transpose(-1, -2)
    top = torch.matmul(torch.from_numpy(a.astype(np.float64)), tb).numpy()
    bound = 1e-5 * torch.matmul(torch.from_numpy(np.abs(a.astype(np.float64))),
                                tb_abs).numpy() + 1e-6
    if top.ndim == 0:
        top, bound = top.reshape(1), bound.reshape(1)
    return Case(name, "MatMul", [a, b], top.astype(F32), params={0: transpose_b},
                check=("bound", 1), x86=("bound", 2), bound=bound)


@fixture("matmul")
def matmul_cases():
    K, M, N = 13, 7, 29
    rows = [
        ("1x1", (K,), (K,)),
        ("2x2", (M, K), (K, N)),
        ("1x2", (K,), (K, N)),
        ("2x1", (M, K), (K,)),
        ("1x3", (K,), (6, K, N)),
        ("1x4", (K,), (3, 2, K, N)),
        ("3x1", (5, M, K), (K,)),
        ("4x1", (3, 2, M, K), (K,)),
        ("3x3", (4, M, K), (4, K, N)),
        ("3x3_a_broadcast", (1, M, K), (5, K, N)),
        ("3x3_b_broadcast", (5, M, K), (1, K, N)),
        ("2x3", (M, K), (3, K, N)),
        ("3x2", (3, M, K), (K, N)),
        ("4x4", (2, 3, M, K), (2, 3, K, N)),
        ("4x4_broadcast_both", (2, 1, M, K), (1, 3, K, N)),
        ("3x4_planes", (4, M, K), (2, 4, K, N)),
        ("4x3_planes", (2, 4, M, K), (4, K, N)),
        ("2x4", (M, K), (2, 3, K, N)),
        ("4x2", (2, 3, M, K), (K, N)),
        ("1x1_length_1", (1,), (1,)),
        ("2x2_16x16x16", (16, 16), (16, 16)),
    ]
    cases = []
    for i, (name, a, b) in enumerate(rows):
        for tb in (0, 1):
            b_stored = b if not tb or len(b) < 2 else b[:-2] + (b[-1], b[-2])
            cases.append(matmul_case("%s%s" % (name, "_tb" if tb else ""), a, b_stored,
                                     2 * i + tb, transpose_b=tb))
    large = matmul_case("large_4x4", (2, 3, 64, 96), (2, 3, 96, 80), 99)
    large.large = True
    cases.append(large)
    rng = np.random.default_rng(100)

    def v(*shape):
        return rng.uniform(-1, 1, shape).astype(F32)

    for name, a, b, p in [("contraction_differs", v(M, K), v(K + 1, N), {}),
                          ("contraction_differs_tb", v(M, K), v(N, K + 2), {0: 1}),
                          ("vectors_differ", v(K), v(K + 1), {}),
                          ("channels_3_and_2", v(3, M, K), v(2, K, N), {}),
                          ("planes_3_and_2", v(2, 3, M, K), v(2, 2, K, N), {})]:
        cases.append(Case(name, "MatMul", [a, b], None, params=p, expect="forward"))
    return cases
