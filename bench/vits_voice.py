"""A VITS-shaped voice at realistic size with random weights, for
offline_synthesis_bench: the voice folder the engine loads, and PyTorch
running the same graphs on one thread as the speed reference.

    vits_voice.py voice VOICE_DIR
    vits_voice.py common COMMON_DIR
    vits_voice.py peer VOICE_DIR RUNS < GROUPS

voice: "config.json" (22,050 Hz, hop 256, 192 hidden channels, the symbols
of the realistic common pack), the two graphs enciphered as voice folders
keep them, and "torch_weights.pt" for the peer. Encoder: token embedding,
6 layers of two-head self-attention with window-4 relative positions (keys
and values) and a kernel-3 feed-forward of 768 channels, each with a
residual and layer norm; the prior mean and log scale projected from it.
Duration predictor: three dilated depth-wise separable blocks (layer norm,
GELU), 29 spline parameters per token and one reversed spline flow step on
the duration noise, plus a constant offset that puts a token at about 3.5
frames (the spline's projection is kept small, so durations follow the
noise: sane speech, 2 to 10 frames a token). Flow: four mean-only coupling
steps (a 4-layer gated WaveNet of kernel 5 each) reversed, with channel
flips. Decoder: a convolution to 512 channels, four transposed
convolutions upsampling 8, 8, 2 and 2 times, each followed by three
residual blocks (kernels 3, 7, 11; dilations 1, 3, 5) averaged, a
convolution to one channel and tanh. Weights are drawn from seed 65.

common: the realistic common resource pack (festlex-cmu's lexicon, Unihan's
readings; a minute or two).

peer: GROUPS holds one line per synthesis group, "token ids | separator
indexes"; the voice's graphs run in PyTorch (float32,
torch.set_num_threads(1), denormals flushed to zero as the runtime has them)
on every group as the synthesizer does: the encoder with the duration noise
of the synthesizer's generator, durations rounded up, the sampled prior,
each clause decoded with one token of context on each side. After one warm-up pass, RUNS passes; prints
"torch_graph_seconds S" (the median time inside the graphs, encoder and
flow-decoder), "torch_graph_cpu_seconds S" (the same in CPU time of the
thread, which other processes on the core do not inflate),
"torch_total_seconds S" (with the latent and slicing) and "frames N" (the
latent frames of one pass). With bench/ on the path and MIRAVA_BENCH_NODE
set (bench/onnxruntime_peer.py), then "onnxruntime_graph_seconds S": the
same graph calls on ONNX Runtime, one thread, each graph exported at its
call's shape, the sum of the calls' median CPU times (0 when an export
failed).

Run with /usr/bin/python3.
"""
import math
import os
import statistics
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
OFFLINE_TESTS = os.path.join(TESTS, "sdk", "sonaric", "tts", "offline")
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(OFFLINE_TESTS, "internal", "inference"))
sys.path.insert(0, os.path.join(OFFLINE_TESTS, "resources"))
sys.path.insert(0, OFFLINE_TESTS)

import custom_layer_oracle as oracle  # noqa: E402
import engine_voice  # noqa: E402
import pack_builder  # noqa: E402
import vexa_export as vx  # noqa: E402
import vits_encdp_voice  # noqa: E402

RATE = 22050
HIDDEN = 192
HEADS = 2
HEAD_CHANNELS = HIDDEN // HEADS
FILTER = 768
LAYERS = 6
WINDOW = oracle.WINDOW
INTER = 192  # latent channels
DP_LAYERS = 3
UP_CHANNELS = 512
UP_RATES = (8, 8, 2, 2)
UP_KERNELS = (16, 16, 4, 4)
HOP = int(np.prod(UP_RATES))
RES_KERNELS = (3, 7, 11)
RES_DILATIONS = (1, 3, 5)
FLOWS = 4
WN_LAYERS = 4
WN_KERNEL = 5
SLOPE = 0.1
LAST_SLOPE = 0.01  # the decoder's last activation keeps torch's default slope
NOISE_SCALE = 0.667
NOISE_W = vits_encdp_voice.NOISE_W
LOG_DURATION_OFFSET = math.log(3.5)
SPLINE_PARAMS = 29

# The Chinese converter's initials, longest first as it matches them.
INITIALS = ["zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l", "g", "k", "h", "j", "q", "x",
            "r", "z", "c", "s", "y", "w"]
EXTRA_SYMBOLS = ["！", "？", "：", "；", "、", "“", "”", "Ø"]


# ---------------------------------------------------------------- symbols

def chinese_symbols():
    """Every initial and final the realistic pack's readings give."""
    import bz2
    finals = set()
    with bz2.open(pack_builder.UNIHAN_READINGS, "rt", encoding="utf-8") as f:
        for line in f:
            if "\tkMandarin\t" not in line:
                continue
            for marked in line.rstrip("\n").split("\t")[2].split():
                reading = pack_builder.numbered_reading(marked)
                if reading is None:
                    continue
                rest = reading[:-1]
                for initial in INITIALS:
                    if len(initial) < len(rest) and rest.startswith(initial):
                        rest = rest[len(initial):]
                        break
                finals.add(rest)
    return INITIALS + sorted(finals)


def symbols():
    table = list(engine_voice.SYMBOLS)
    for s in EXTRA_SYMBOLS + chinese_symbols():
        if s not in table:
            table.append(s)
    return table


# ---------------------------------------------------------------- torch model

def rel_attention(q, k, v, emb_k, emb_v):
    """One head: q, v are T x d, k is d x T; relative keys and values within
    the window."""
    t = q.shape[0]
    scores = q @ k + oracle.rel_to_abs(torch, q @ oracle.window_embeddings(torch, emb_k, t).T)
    p = torch.softmax(scores, dim=-1)
    return p @ v + oracle.abs_to_rel(torch, p) @ oracle.window_embeddings(torch, emb_v, t)


def channel_norm(norm, x):
    return norm(x.transpose(0, 1)).transpose(0, 1)


class EncoderLayer(nn.Module):
    def __init__(self):
        super().__init__()
        self.q, self.k, self.v, self.o = (nn.Conv1d(HIDDEN, HIDDEN, 1) for _ in range(4))
        scale = HEAD_CHANNELS ** -0.5
        self.emb_k = nn.Parameter(torch.randn(2 * WINDOW + 1, HEAD_CHANNELS) * scale)
        self.emb_v = nn.Parameter(torch.randn(2 * WINDOW + 1, HEAD_CHANNELS) * scale)
        self.norm1 = nn.LayerNorm(HIDDEN, eps=1e-5)
        self.ffn1 = nn.Conv1d(HIDDEN, FILTER, 3, padding=1)
        self.ffn2 = nn.Conv1d(FILTER, HIDDEN, 3, padding=1)
        self.norm2 = nn.LayerNorm(HIDDEN, eps=1e-5)

    def forward(self, x):  # HIDDEN x T
        q, k, v = (m(x[None])[0] for m in (self.q, self.k, self.v))
        heads = []
        for h in range(HEADS):
            rows = slice(h * HEAD_CHANNELS, (h + 1) * HEAD_CHANNELS)
            heads.append(rel_attention(q[rows].T * HEAD_CHANNELS ** -0.5, k[rows], v[rows].T,
                                       self.emb_k, self.emb_v))
        y = self.o(torch.cat(heads, dim=1).T[None])[0]
        x = channel_norm(self.norm1, x + y)
        y = self.ffn2(F.relu(self.ffn1(x[None])))[0]
        return channel_norm(self.norm2, x + y)


class DurationBlock(nn.Module):
    def __init__(self, dilation):
        super().__init__()
        self.separable = nn.Conv1d(HIDDEN, HIDDEN, 3, padding=dilation, dilation=dilation,
                                   groups=HIDDEN)
        self.norm1 = nn.LayerNorm(HIDDEN, eps=1e-5)
        self.pointwise = nn.Conv1d(HIDDEN, HIDDEN, 1)
        self.norm2 = nn.LayerNorm(HIDDEN, eps=1e-5)

    def forward(self, x):
        y = F.gelu(channel_norm(self.norm1, self.separable(x[None])[0]))
        y = F.gelu(channel_norm(self.norm2, self.pointwise(y[None])[0]))
        return x + y


class EncoderDurations(nn.Module):
    def __init__(self, vocab):
        super().__init__()
        self.emb = nn.Embedding(vocab, HIDDEN)
        nn.init.normal_(self.emb.weight, 0.0, HIDDEN ** -0.5)
        self.layers = nn.ModuleList(EncoderLayer() for _ in range(LAYERS))
        self.proj = nn.Conv1d(HIDDEN, 2 * INTER, 1)
        self.dp_pre = nn.Conv1d(HIDDEN, HIDDEN, 1)
        self.dp_blocks = nn.ModuleList(DurationBlock(3 ** i) for i in range(DP_LAYERS))
        self.dp_proj = nn.Conv1d(HIDDEN, SPLINE_PARAMS, 1)
        with torch.no_grad():  # small spline parameters: durations follow the noise
            self.dp_proj.weight.mul_(0.1)
            self.dp_proj.bias.mul_(0.1)

    def forward(self, tokens, noise):
        x = (self.emb(tokens) * math.sqrt(HIDDEN)).T
        for layer in self.layers:
            x = layer(x)
        stats = self.proj(x[None])[0]
        h = self.dp_pre(x[None])[0]
        for block in self.dp_blocks:
            h = block(h)
        params = self.dp_proj(h[None])[0].T
        z = torch.flip(noise, [0])[0]
        log_duration = oracle.inverse_spline_torch(torch, params, z) + LOG_DURATION_OFFSET
        return stats[:INTER], stats[INTER:], log_duration


class Coupling(nn.Module):
    """Mean-only affine coupling with a gated WaveNet."""

    def __init__(self):
        super().__init__()
        self.half = INTER // 2
        self.pre = nn.Conv1d(self.half, HIDDEN, 1)
        self.ins = nn.ModuleList(nn.Conv1d(HIDDEN, 2 * HIDDEN, WN_KERNEL, padding=WN_KERNEL // 2)
                                 for _ in range(WN_LAYERS))
        self.res_skip = nn.ModuleList(
            nn.Conv1d(HIDDEN, 2 * HIDDEN if i < WN_LAYERS - 1 else HIDDEN, 1) for i in range(WN_LAYERS))
        self.post = nn.Conv1d(HIDDEN, INTER - self.half, 1)

    def reverse(self, z):
        z0, z1 = z[:, :self.half], z[:, self.half:]
        h = self.pre(z0)
        out = 0
        for i in range(WN_LAYERS):
            a = self.ins[i](h)
            rs = self.res_skip[i](torch.tanh(a[:, :HIDDEN]) * torch.sigmoid(a[:, HIDDEN:]))
            if i < WN_LAYERS - 1:
                h = h + rs[:, :HIDDEN]
                out = out + rs[:, HIDDEN:]
            else:
                out = out + rs
        return torch.cat([z0, z1 - self.post(out)], dim=1)


class ResBlock(nn.Module):
    def __init__(self, channels, kernel):
        super().__init__()
        self.convs1 = nn.ModuleList(
            nn.Conv1d(channels, channels, kernel, dilation=d, padding=d * (kernel - 1) // 2)
            for d in RES_DILATIONS)
        self.convs2 = nn.ModuleList(
            nn.Conv1d(channels, channels, kernel, padding=(kernel - 1) // 2) for _ in RES_DILATIONS)

    def forward(self, x):
        for c1, c2 in zip(self.convs1, self.convs2):
            x = x + c2(F.leaky_relu(c1(F.leaky_relu(x, SLOPE)), SLOPE))
        return x


class FlowDecoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.flows = nn.ModuleList(Coupling() for _ in range(FLOWS))
        self.conv_pre = nn.Conv1d(INTER, UP_CHANNELS, 7, padding=3)
        self.ups = nn.ModuleList()
        self.blocks = nn.ModuleList()
        for i, (rate, kernel) in enumerate(zip(UP_RATES, UP_KERNELS)):
            channels = UP_CHANNELS >> (i + 1)
            self.ups.append(nn.ConvTranspose1d(channels * 2, channels, kernel, stride=rate,
                                               padding=(kernel - rate) // 2))
            for k in RES_KERNELS:
                self.blocks.append(ResBlock(channels, k))
        self.conv_post = nn.Conv1d(UP_CHANNELS >> len(UP_RATES), 1, 7, padding=3)

    def forward(self, z):  # 1 x INTER x frames
        for flow in reversed(self.flows):
            z = flow.reverse(torch.flip(z, [1]))
        x = self.conv_pre(z)
        for i, up in enumerate(self.ups):
            x = up(F.leaky_relu(x, SLOPE))
            blocks = self.blocks[i * len(RES_KERNELS):(i + 1) * len(RES_KERNELS)]
            x = sum(block(x) for block in blocks) / len(RES_KERNELS)
        return torch.tanh(self.conv_post(F.leaky_relu(x, LAST_SLOPE)))


# ---------------------------------------------------------------- export

class Graph:
    """Layers in order; every helper returns its top blob (names are unique).
    A blob read twice goes through a Split first, as the runtime wants."""

    def __init__(self):
        self.layers = []
        self.count = 0

    def add(self, kind, bottoms, params=None, weights=(), tops=1):
        self.count += 1
        name = "%s%d" % (kind.lower()[:12], self.count)
        names = [name] if tops == 1 else ["%s_%d" % (name, i) for i in range(tops)]
        self.layers.append(vx.Layer(kind, name, bottoms, names, params, weights))
        return names[0] if tops == 1 else names

    def input(self, name):
        self.layers.append(vx.Layer("Input", name, [], [name]))
        return name

    def split(self, x, n):
        return self.add("Split", [x], tops=n)

    def conv(self, x, m, slope=None):
        """`slope`: a leaky ReLU read only by this convolution's output,
        taken as its activation (the same rule on the same values)."""
        params = {0: m.out_channels, 1: m.kernel_size[0], 2: m.dilation[0], 3: 1, 4: m.padding[0],
                  15: m.padding[0], 5: 1, 6: m.weight.numel()}
        if slope is not None:
            params[9], params[10] = 2, [float(slope)]
        weights = [(m.weight.detach().numpy(), "float32"), (m.bias.detach().numpy(), "raw")]
        if m.groups == 1:
            return self.add("Convolution1D", [x], params, weights)
        params[7] = m.groups
        return self.add("ConvolutionDepthWise1D", [x], params, weights)

    def deconv(self, x, m):
        # torch keeps (input, output, kernel); the layer reads (output, input, kernel).
        w = m.weight.detach().permute(1, 0, 2).contiguous().numpy()
        return self.add("Deconvolution1D", [x],
                        {0: m.out_channels, 1: m.kernel_size[0], 2: 1, 3: m.stride[0],
                         4: m.padding[0], 15: m.padding[0], 5: 1, 6: w.size},
                        [(w, "float32"), (m.bias.detach().numpy(), "raw")])

    def const(self, a):
        a = a.detach().numpy()
        return self.add("MemoryData", [], {0: a.shape[1], 1: a.shape[0]}, [(a, "raw")])

    def binary(self, a, b, op):  # 0 add, 1 sub, 2 mul
        return self.add("BinaryOp", [a, b], {0: op})

    def scalar(self, x, op, value):
        return self.add("BinaryOp", [x], {0: op, 1: 1, 2: float(value)})

    def permute(self, x):  # swaps the two axes of a matrix
        return self.add("Permute", [x], {0: 1})

    def slice(self, x, sizes):  # rows
        return self.add("Slice", [x], {0: list(sizes), 1: 0}, tops=len(sizes))

    def relu(self, x, slope):
        return self.add("ReLU", [x], {0: float(slope)})

    def channel_norm(self, x, norm):
        y = self.add("LayerNorm", [self.permute(x)], {0: HIDDEN, 1: float(norm.eps), 2: 1},
                     [(norm.weight.detach().numpy(), "raw"), (norm.bias.detach().numpy(), "raw")])
        return self.permute(y)

    def matmul(self, a, b, transpose_b):
        return self.add("MatMul", [a, b], {0: 1} if transpose_b else {})


def export_encoder_layer(g, x, layer):
    x_q, x_k, x_v, x_res = g.split(x, 4)
    qs = g.slice(g.conv(x_q, layer.q), [HEAD_CHANNELS] * HEADS)
    ks = g.slice(g.conv(x_k, layer.k), [HEAD_CHANNELS] * HEADS)
    vs = g.slice(g.conv(x_v, layer.v), [HEAD_CHANNELS] * HEADS)
    heads = []
    for h in range(HEADS):
        q = g.scalar(g.permute(qs[h]), 2, HEAD_CHANNELS ** -0.5)
        q_abs, q_rel = g.split(q, 2)
        scores = g.matmul(q_abs, ks[h], False)
        rel = g.matmul(q_rel, g.const(layer.emb_k), True)
        rel = g.add("Reshape", [g.add("relative_embeddings_k_module", [rel])], {0: 0, 1: 0})
        p_abs, p_rel = g.split(g.add("Softmax", [g.binary(scores, rel, 0)], {0: 1, 1: 1}), 2)
        av = g.matmul(p_abs, g.permute(vs[h]), False)
        p_rel = g.add("Reshape", [g.add("relative_embeddings_v_module", [p_rel])], {0: 0, 1: 0})
        heads.append(g.binary(av, g.matmul(p_rel, g.const(layer.emb_v), False), 0))
    y = g.conv(g.permute(g.add("Concat", heads, {0: 1})), layer.o)
    x = g.channel_norm(g.binary(x_res, y, 0), layer.norm1)
    x_ffn, x_res = g.split(x, 2)
    y = g.conv(g.relu(g.conv(x_ffn, layer.ffn1), 0.0), layer.ffn2)
    return g.channel_norm(g.binary(x_res, y, 0), layer.norm2)


def export_encdp(model):
    g = Graph()
    tokens, noise = g.input("tokens"), g.input("noise")
    vocab = model.emb.num_embeddings
    x = g.add("Embed", [tokens], {0: HIDDEN, 1: vocab, 2: 0, 3: vocab * HIDDEN},
              [(model.emb.weight.detach().numpy(), "float32")])
    x = g.permute(g.scalar(x, 2, math.sqrt(HIDDEN)))
    for layer in model.layers:
        x = export_encoder_layer(g, x, layer)
    x_proj, x_dp = g.split(x, 2)
    g.slice(g.conv(x_proj, model.proj), [INTER, INTER])  # mean, log scale: the first outputs
    h = g.conv(x_dp, model.dp_pre)
    for block in model.dp_blocks:
        h_res, h_in = g.split(h, 2)
        y = g.add("GELU", [g.channel_norm(g.conv(h_in, block.separable), block.norm1)], {0: 0})
        y = g.add("GELU", [g.channel_norm(g.conv(y, block.pointwise), block.norm2)], {0: 0})
        h = g.binary(h_res, y, 0)
    params = g.permute(g.conv(h, model.dp_proj))
    z = g.add("Crop", [g.add("Flip", [noise], {0: [0]})], {1: 0, 3: -233, 4: 1})
    g.scalar(g.add("PiecewiseRationalQuadraticTransform", [params, z]), 0, LOG_DURATION_OFFSET)
    return g.layers


def export_flowdec(model):
    g = Graph()
    z = g.input("latent")
    for flow in reversed(model.flows):
        z0, z1 = g.slice(g.add("Flip", [z], {0: [0]}), [flow.half, INTER - flow.half])
        z0_keep, z0_in = g.split(z0, 2)
        h = g.conv(z0_in, flow.pre)
        out = None
        for i in range(WN_LAYERS):
            last = i == WN_LAYERS - 1
            h_in, h_res = (h, None) if last else g.split(h, 2)
            a, b = g.slice(g.conv(h_in, flow.ins[i]), [HIDDEN, HIDDEN])
            rs = g.conv(g.binary(g.add("TanH", [a]), g.add("Sigmoid", [b]), 2), flow.res_skip[i])
            if last:
                out = g.binary(out, rs, 0)
            else:
                res, skip = g.slice(rs, [HIDDEN, HIDDEN])
                h = g.binary(h_res, res, 0)
                out = skip if out is None else g.binary(out, skip, 0)
        z = g.add("Concat", [z0_keep, g.binary(z1, g.conv(out, flow.post), 1)], {0: 0})
    x = g.conv(z, model.conv_pre)
    for i, up in enumerate(model.ups):
        x = g.deconv(g.relu(x, SLOPE), up)
        outs = []
        for branch, block in zip(g.split(x, len(RES_KERNELS)),
                                 model.blocks[i * len(RES_KERNELS):(i + 1) * len(RES_KERNELS)]):
            for c1, c2 in zip(block.convs1, block.convs2):
                t, branch = g.split(branch, 2)
                t = g.conv(g.conv(g.relu(t, SLOPE), c1, slope=SLOPE), c2)
                branch = g.binary(t, branch, 0)
            outs.append(branch)
        x = outs[0]
        for other in outs[1:]:
            x = g.binary(x, other, 0)
        x = g.scalar(x, 2, 1.0 / len(RES_KERNELS))
    g.add("TanH", [g.conv(g.relu(x, LAST_SLOPE), model.conv_post)])
    return g.layers


def build(vocab):
    torch.manual_seed(65)
    return EncoderDurations(vocab).eval(), FlowDecoder().eval()


def write_voice(folder):
    table = symbols()
    encdp, flowdec = build(len(table))
    engine_voice.write_config(folder, table, RATE, HOP, INTER, noise_scale=NOISE_SCALE,
                              noise_w=NOISE_W)
    with torch.no_grad():
        engine_voice.write_graph(folder, "encdp", export_encdp(encdp))
        engine_voice.write_graph(folder, "flowdec", export_flowdec(flowdec))
    torch.save({"vocab": len(table), "encdp": encdp.state_dict(), "flowdec": flowdec.state_dict()},
               os.path.join(folder, "torch_weights.pt"))


# ---------------------------------------------------------------- peer

def duration_noise(t):
    return torch.tensor(vits_encdp_voice.duration_noise(t))


def synthesize(encdp, flowdec, tokens, separators, noise, calls=None):
    """One group; returns (wall seconds inside the graphs, their CPU seconds,
    latent frames). Appends each graph call (function, inputs) to |calls|
    when given."""
    if calls is not None:
        # Token ids as floats: the ONNX Runtime bench feeds float32 only.
        calls.append((lambda t, n: encdp(t.long(), n), [tokens.float(), noise]))
    start, cpu_start = time.perf_counter(), time.thread_time()
    mean, log_scale, log_duration = encdp(tokens, noise)
    inside, inside_cpu = time.perf_counter() - start, time.thread_time() - cpu_start
    durations = [max(int(math.ceil(float(d))), 1) for d in torch.exp(log_duration).double()]
    index = torch.repeat_interleave(torch.arange(len(durations)), torch.tensor(durations))
    latent = mean[:, index] + torch.exp(log_scale[:, index].clamp(-10, 10)) * \
        torch.randn(INTER, len(index)) * NOISE_SCALE
    ends = [0]
    for d in durations:
        ends.append(ends[-1] + d)
    clause_ends = list(separators) + [len(durations) - 1]
    first = 0
    for last in clause_ends:
        left = durations[first - 1] if first > 0 else 0
        right = durations[last + 1] if last + 1 < len(durations) else 0
        window = latent[None, :, ends[first] - left:ends[last + 1] + right]
        if calls is not None:
            calls.append((flowdec, [window]))
        start, cpu_start = time.perf_counter(), time.thread_time()
        pcm = flowdec(window)
        inside += time.perf_counter() - start
        inside_cpu += time.thread_time() - cpu_start
        pcm[0, 0, HOP * left:pcm.shape[2] - HOP * right].contiguous()
        first = last + 1
    return inside, inside_cpu, ends[-1]


def peer(folder, runs):
    torch.set_num_threads(1)
    # Denormals flushed to zero, as the runtime runs its extractions.
    torch.set_flush_denormal(True)
    torch.manual_seed(1234)
    saved = torch.load(os.path.join(folder, "torch_weights.pt"))
    encdp, flowdec = build(saved["vocab"])
    encdp.load_state_dict(saved["encdp"])
    flowdec.load_state_dict(saved["flowdec"])
    # Weights as constants, for the exports below; no run takes gradients.
    encdp.requires_grad_(False)
    flowdec.requires_grad_(False)
    groups = []
    for line in sys.stdin:
        if "|" not in line:
            continue
        tokens, separators = line.split("|")
        tokens = [int(t) for t in tokens.split()]
        groups.append((torch.tensor(tokens), [int(s) for s in separators.split()],
                       duration_noise(len(tokens))))
    graph_times, graph_cpu_times, total_times, frames = [], [], [], 0
    calls = []
    with torch.no_grad():
        for run in range(runs + 1):
            start = time.perf_counter()
            inside, inside_cpu, frames = 0.0, 0.0, 0
            for tokens, separators, noise in groups:
                seconds, cpu_seconds, group_frames = synthesize(
                    encdp, flowdec, tokens, separators, noise, calls if run == 0 else None)
                inside += seconds
                inside_cpu += cpu_seconds
                frames += group_frames
            if run > 0:  # the first pass warms up
                graph_times.append(inside)
                graph_cpu_times.append(inside_cpu)
                total_times.append(time.perf_counter() - start)
    print("torch_graph_seconds %.6f" % statistics.median(graph_times))
    print("torch_graph_cpu_seconds %.6f" % statistics.median(graph_cpu_times))
    print("torch_total_seconds %.6f" % statistics.median(total_times))
    print("frames %d" % frames)
    sys.stdout.flush()
    # With bench/ on the path, ONNX Runtime on the same graph calls, each
    # graph exported at its call's shape.
    try:
        import onnxruntime_peer
    except ImportError:
        return
    if onnxruntime_peer.enabled():
        try:
            seconds = sum(onnxruntime_peer.median_us(function, inputs, runs, 1)
                          for function, inputs in calls) / 1e6
        except Exception as error:  # the bench reports the missing peer
            print("ONNX Runtime peer failed: %s" % str(error).strip().splitlines()[-1][:300],
                  file=sys.stderr)
            seconds = 0.0
        print("onnxruntime_graph_seconds %.6f" % seconds)


def main():
    what, folder = sys.argv[1], sys.argv[2]
    if what == "voice":
        os.makedirs(folder, exist_ok=True)
        write_voice(folder)
    elif what == "common":
        os.makedirs(folder, exist_ok=True)
        seeds = [bytes.fromhex(s) for s in engine_voice.COMMON_SEEDS]
        pack_builder.write(seeds[0], seeds[1], os.path.join(folder, "common_resources.bin"),
                           {"english": "valid", "realistic": True, "chinese": "realistic"})
    elif what == "peer":
        peer(folder, int(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
