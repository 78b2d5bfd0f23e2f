"""A VITS-shaped encoder and duration predictor at test size, with random
weights, written in the runtime's formats, and its float64 torch results.

Usage: vits_encdp_voice.py FOLDER TOKENS...
FOLDER receives "encdp.param.txt" and "encdp.bin.raw" (plain: the caller
enciphers them). The graph: token embedding scaled by sqrt(d); one head of
self-attention with window-4 relative positions (keys and values) and a
residual; the prior mean and log scale projected to C channels (C x T);
the log durations from one reversed spline flow step on the duration noise
(its rows flipped, the spline's parameters projected from the encoding),
plus a constant offset. Prints "channels C", "mean n v...", "log_scale n
v...", "log_duration n v..." for TOKENS with the noise the synthesizer
draws (SplitMix64 seeded 1234, Box-Muller, times noise_w 0.8), and
"durations d..." at speed 1 and length scale 1. The weights are drawn again
until no predicted duration lies within 1e-3 of an integer.

Run with /usr/bin/python3.
"""
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, *[".."] * 6, "support"))

import custom_layer_oracle as oracle  # noqa: E402
import plumbing_oracle  # noqa: E402
import vexa_export as vx  # noqa: E402

VOCAB = 12
D = 8
C = 4
NOISE_W = 0.8
LOG_DURATION_OFFSET = 1.3
W = oracle.WINDOW


def make_weights(rng, vocab=VOCAB):
    f = lambda *shape: (rng.standard_normal(shape) * 0.5).astype(np.float32)
    return {"emb": f(vocab, D), "wq": f(D, D), "wk": f(D, D), "wv": f(D, D),
            "emb_k": f(2 * W + 1, D), "emb_v": f(2 * W + 1, D), "wm": f(C, D), "ws": f(C, D) * 0.2,
            "wp": f(29, D)}


def graph(w, offset=LOG_DURATION_OFFSET):
    L = vx.Layer
    vocab = w["emb"].shape[0]
    const = lambda name, a: L("MemoryData", name, [], [name], {0: a.shape[1], 1: a.shape[0]}, [(a, "raw")])
    return [
        L("Input", "tokens", [], ["tokens"]), L("Input", "noise", [], ["noise"]),
        L("Embed", "embed", ["tokens"], ["e"], {0: D, 1: vocab, 2: 0, 3: vocab * D}, [(w["emb"], "float32")]),
        L("BinaryOp", "scale_e", ["e"], ["x"], {0: 2, 1: 1, 2: float(np.sqrt(D))}),
        L("Split", "split_x", ["x"], ["x_res", "x_q", "x_k", "x_v"]),
        const("wq", w["wq"]), const("wk", w["wk"]), const("wv", w["wv"]),
        const("emb_k", w["emb_k"]), const("emb_v", w["emb_v"]),
        const("wm", w["wm"]), const("ws", w["ws"]), const("wp", w["wp"]),
        L("MatMul", "q", ["x_q", "wq"], ["q"], {0: 1}),
        L("MatMul", "k", ["x_k", "wk"], ["k"], {0: 1}),
        L("MatMul", "v", ["x_v", "wv"], ["v"], {0: 1}),
        L("BinaryOp", "scale_q", ["q"], ["qs"], {0: 2, 1: 1, 2: float(1 / np.sqrt(D))}),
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
        L("BinaryOp", "att", ["av", "rv"], ["att"], {0: 0}),
        L("BinaryOp", "h", ["x_res", "att"], ["h"], {0: 0}),
        L("Split", "split_h", ["h"], ["h_m", "h_s", "h_p"]),
        L("MatMul", "m_tc", ["h_m", "wm"], ["m_tc"], {0: 1}),
        L("Permute", "mean", ["m_tc"], ["mean"], {0: 1}),
        L("MatMul", "s_tc", ["h_s", "ws"], ["s_tc"], {0: 1}),
        L("Permute", "log_scale", ["s_tc"], ["log_scale"], {0: 1}),
        L("MatMul", "spline_params", ["h_p", "wp"], ["spline_params"], {0: 1}),
        L("Flip", "flip", ["noise"], ["noise_f"], {0: [0]}),
        L("Crop", "z", ["noise_f"], ["z"], {1: 0, 3: -233, 4: 1}),
        L("PiecewiseRationalQuadraticTransform", "spline", ["spline_params", "z"], ["x1"]),
        L("BinaryOp", "log_duration", ["x1"], ["log_duration"], {0: 0, 1: 1, 2: offset}),
    ]


def reference(w, tokens, noise, offset=LOG_DURATION_OFFSET):
    t64 = {k: torch.tensor(v, dtype=torch.float64) for k, v in w.items()}
    x = t64["emb"][torch.tensor(tokens)] * np.sqrt(D)
    q, k, v = x @ t64["wq"].T, x @ t64["wk"].T, x @ t64["wv"].T
    h = x + oracle.attention(torch, q, k, v, t64["emb_k"], t64["emb_v"])
    mean = (h @ t64["wm"].T).T
    log_scale = (h @ t64["ws"].T).T
    z = torch.flip(torch.tensor(noise, dtype=torch.float64), [0])[0]
    log_duration = oracle.inverse_spline_torch(torch, h @ t64["wp"].T, z) + offset
    return mean, log_scale, log_duration


def duration_noise(t):
    generator = plumbing_oracle.SplitMix64()
    noise = np.zeros(2 * t, dtype=np.float32)
    for i in range(0, 2 * t, 2):
        z0, z1 = generator.gaussian_pair()
        noise[i], noise[i + 1] = z0 * np.float32(NOISE_W), z1 * np.float32(NOISE_W)
    return noise.reshape(2, t)


def write_plain(folder, w, offset=LOG_DURATION_OFFSET):
    layers = graph(w, offset)
    with open(os.path.join(folder, "encdp.param.txt"), "w") as f:
        f.write(vx.param_text(layers))
    with open(os.path.join(folder, "encdp.bin.raw"), "wb") as f:
        f.write(vx.weight_blob(layers))


def main():
    folder, tokens = sys.argv[1], [int(a) for a in sys.argv[2:]]
    noise = duration_noise(len(tokens))
    rng = np.random.default_rng(65)
    while True:
        w = make_weights(rng)
        mean, log_scale, log_duration = reference(w, tokens, noise)
        frames = np.exp(log_duration.numpy())
        if np.all(np.abs(frames - np.round(frames)) > 1e-3):
            break
    write_plain(folder, w)
    print("channels %d" % C)
    print("mean " + oracle.values_text(mean.numpy()))
    print("log_scale " + oracle.values_text(log_scale.numpy()))
    print("log_duration " + oracle.values_text(log_duration.numpy()))
    print("durations " + " ".join(str(max(int(np.ceil(f)), 1)) for f in frames))


if __name__ == "__main__":
    main()
