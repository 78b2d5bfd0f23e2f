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


def einsum_case(name, equation, operands, seed, expect="ok"):
    rng = np.random.default_rng(seed)
    bottoms = [rng.uniform(-1, 1, shape).astype(F32) for shape in operands]
    params = {0: [ord(c) for c in equation]}
    if expect != "ok":
        return Case(name, "Einsum", bottoms, None, params=params, expect=expect)
    if equation == "ii":
        top = np.trace(bottoms[0].astype(np.float64)).reshape(1)
        bound = np.abs(np.diag(bottoms[0].astype(np.float64))).sum().reshape(1)
    else:
        lhs, rhs = equation.split("->")
        # The output's axes are always the first letters i, j, k, l in order.
        lhs = ",".join(t for t in lhs.split(",") if t)
        spec = lhs + "->" + "ijkl"[:len(rhs)]
        ops = [b.astype(np.float64) for b in bottoms]
        top = np.einsum(spec, *ops)
        bound = np.einsum(spec, *[np.abs(o) for o in ops])
    return Case(name, "Einsum", bottoms, np.asarray(top, F32), params=params,
                check=("bound", 1), x86=("same",), bound=1e-5 * bound + 1e-6)


@fixture("einsum")
def einsum_cases():
    rows = [
        ("matrix_product", "ik,kj->ij", [(7, 13), (13, 29)]),
        ("row_sums", "ij->i", [(7, 13)]),
        ("transpose", "ji->ij", [(13, 7)]),
        ("diagonal", "ii->i", [(7, 7)]),
        ("trace", "ii", [(13, 13)]),
        ("trace_wider_than_high", "ii", [(3, 4)]),
        ("outer_product", "i,j->ij", [(7,), (13,)]),
        ("batched_3d", "ijk,ikl->ijk", [(3, 7, 13), (3, 13, 5)]),
        ("identity_4d", "ijkl->ijkl", [(3, 2, 5, 7)]),
        ("three_operands", "ij,jk,kl->il", [(5, 7), (7, 3), (3, 13)]),
        ("summed_letter_past_l", "mi,mj->ij", [(29, 3), (29, 7)]),
        ("four_d_times_matrix", "ijkl,lm->ijkl", [(2, 3, 4, 5), (5, 7)]),
        ("commas_ignored", ",ik,,kj,->ij", [(3, 5), (5, 4)]),
    ]
    cases = [einsum_case(n, e, ops, 170 + i) for i, (n, e, ops) in enumerate(rows)]
    # The right side's spelling does not reorder the output: each row gives
    # what its i, j, k, l form gives.
    for i, (name, equation, ops) in enumerate([
            ("rhs_ji_keeps_order", "ij->ji", [(7, 13)]),
            ("rhs_lkji_keeps_order", "ijkl->lkji", [(2, 3, 5, 7)]),
            ("rhs_kj_means_ij", "ik,kj->kj", [(7, 13), (13, 5)])]):
        cases.append(einsum_case(name, equation, ops, 190 + i))
    for i, (name, equation, ops, expect) in enumerate([
            ("no_arrow", "ij", [(3, 3)], "load"),
            ("rhs_letter_m", "ij->im", [(3, 3)], "load"),
            ("lhs_letter_y", "iy->i", [(3, 3)], "load"),
            ("lhs_space", "i j->i", [(3, 3)], "load"),
            ("rhs_empty", "ij->", [(3, 3)], "load"),
            ("rhs_five_axes", "ijkl->ijkli", [(2, 2, 2, 2)], "load"),
            ("more_bottoms_than_tokens", "ij->i", [(3, 3), (3, 3)], "forward"),
            ("token_shorter_than_rank", "i->i", [(3, 4)], "forward"),
            ("output_rank_above_letters", "i->ij", [(3,)], "forward"),
            ("letter_extents_differ", "ik,kj->ij", [(3, 4), (5, 2)], "forward"),
            ("trace_higher_than_wide", "ii", [(4, 3)], "forward")]):
        cases.append(einsum_case(name, equation, ops, 200 + i, expect=expect))
    cases.append(Case("no_equation", "Einsum", [np.ones((2, 2), F32)], None, expect="load"))
    return cases
