"""Networks with the blob contracts of the two df2 noise filters (ASR-friendly
at 16 kHz, meeting at 32 kHz), built with PyTorch, their files written with
vexa_export, their PyTorch forward, and numpy's rendering of the filters'
audio over what the networks answered: the ASR-friendly filter on three
16 kHz bands or on 32 kHz frames through its band split, the meeting filter
with and without its weak-suppress stage.

  df2_networks.py write NETWORK FOLDER [NETWORK FOLDER ...]
      NETWORK is "asr", "meeting" or "meeting_weak" (the meeting graph,
      weights as make_weights sets them for it). Its FOLDER receives
      "net.param.txt" and "net.bin.raw" (plain: the caller enciphers them,
      the weight blob without the stored files' prefix).
  df2_networks.py run FOLDER < cases
      Standard input: the number of cases, then per case its RENDERING, the
      number U of audio units the filter was given and the number R of
      network runs, then per run the two histories the filter fed (inputs 0
      and 1), per unit the filter's input audio (RENDERINGS), and per run
      the outputs the filter used (band gains; for the meeting filter the
      1200 deep-filter coefficients after them). FOLDER/expected<case>.f32
      receives, as little-endian float32: per run the outputs of the
      PyTorch forward on those histories with its own states fed back, in
      the order of the network's "outputs" (FAMILIES); then the filter's
      output audio as numpy renders it from the input audio and the outputs
      the filter used (per unit, laid out as the input).

The graphs follow the shape of a df2 network: an encoder of a 3x3
convolution over the three hops of ERB levels and one over the three hops
of the lowest bins' spectrum (real and imaginary as channels), the sum of
an embedding of each, recurrent layers (GRU) whose states the filter feeds
back, a sigmoid head of band gains, and for "meeting" a deep-filter head
whose input convolution keeps the last two hops in the cache the filter
feeds back.
Each new state is the final state of its GRU. Filler scalings (by 1 + 1/64)
put each output on the blob number the filter reads it from.

Run with /usr/bin/python3.
"""
import os
import sys
import time
import warnings

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "support"))
import vexa_export as vx  # noqa: E402
from dccrn_network import Graph  # noqa: E402

# Per family: bands, deep-filter bins, state size, the blob numbers of the
# outputs the filter reads in the order the reference file holds them.
FAMILIES = {
    "asr": dict(bands=24, df_bins=64, state=64, channels=16, states=2,
                outputs=[("gains", 73), ("state_a", 41), ("state_b", 50)]),
    "meeting": dict(bands=32, df_bins=200, state=192, channels=32, states=3,
                    outputs=[("gains", 79), ("coefficients", 99), ("cache", 92),
                             ("state_a", 45), ("state_b", 56), ("state_c", 85)]),
}
FAMILIES["meeting_weak"] = FAMILIES["meeting"]

# Per rendering: the network it runs, the samples of one audio unit, the
# network runs per unit, the units at the start that the filter passes
# unprocessed (the weak-suppress latch), and how numpy renders the audio.
#   "asr": one hop of three 16 kHz bands (160 samples each, low band first).
#   "asr32": one 32 kHz frame of 640 samples, split into two bands.
#   "meeting": one 640-sample hop at 32 kHz.
#   "meeting_weak": as "meeting", in weak-suppress mode with the caller's
#   level in range from the first frame, so the 25th frame latches.
RENDERINGS = {
    "asr": dict(network="asr", unit=480, runs_per_unit=1, latch=0),
    "asr32": dict(network="asr", unit=640, runs_per_unit=2, latch=0),
    "meeting": dict(network="meeting", unit=640, runs_per_unit=1, latch=0),
    "meeting_weak": dict(network="meeting_weak", unit=640, runs_per_unit=1, latch=24),
}
CACHE_SHAPE = (32, 2, 200)  # channels, hops, bins
DF_TAPS = 3


class Net(Graph):
    """Graph with the layers of the df2 graphs."""

    def conv(self, blob, weight, bias, depthwise=False):
        # Kernel (kh, kw) over (hops, bins); bins padded to keep their count.
        out, _, kh, kw = weight.shape
        pad = kw // 2
        groups = out if depthwise else 1
        value = F.conv2d(blob[1][None], weight, bias, padding=(0, pad), groups=groups)[0]
        # Pads top and bottom are given: unset, they would take the left one.
        params = {0: out, 1: kw, 11: kh, 4: pad, 15: pad, 14: 0, 16: 0, 5: 1, 6: weight.numel()}
        if depthwise:
            params[7] = groups
        return self.emit("ConvolutionDepthWise" if depthwise else "Convolution", [blob], [value],
                         params, [(weight.numpy(), "float32"), (bias.numpy(), "raw")])[0]

    def relu(self, blob):
        return self.unary("ReLU", blob, torch.relu)

    def flat(self, blob):
        return self.emit("Reshape", [blob], [blob[1].reshape(-1)], {0: blob[1].numel()})[0]

    def shaped(self, blob, shape):
        """(h, w) or (c, h, w)."""
        keys = (0, 1, 2)
        params = {k: v for k, v in zip(keys, shape[::-1])}
        return self.emit("Reshape", [blob], [blob[1].reshape(shape)], params)[0]

    def permute(self, blob, order, dims):
        # The runtime's order 1 of a 2-D blob swaps its axes; order 4 of a
        # 3-D blob (c, h, w) gives (w, c, h).
        value = blob[1].permute(dims)
        return self.emit("Permute", [blob], [value], {0: order})[0]

    def concat_rows(self, a, b):
        return self.emit("Concat", [a, b], [torch.cat([a[1], b[1]], dim=1)], {0: 1})[0]

    def slice_rows(self, blob, first):
        value = blob[1]
        return self.emit("Slice", [blob], [value[:, :first], value[:, first:]],
                         {0: [first, -233], 1: 1})

    def gru(self, sequence, state, weights):
        w_ih, w_hh, b_ih, b_hh = weights[:4]
        hidden = w_hh.shape[1]
        if len(weights) == 4:
            cell = torch.nn.GRU(w_ih.shape[1], hidden)
            with torch.no_grad():
                cell.weight_ih_l0.copy_(w_ih)
                cell.weight_hh_l0.copy_(w_hh)
                cell.bias_ih_l0.copy_(b_ih)
                cell.bias_hh_l0.copy_(b_hh)
            weights.append(cell.requires_grad_(False))  # built once per weight set
        with torch.no_grad():
            out, final = weights[4](sequence[1], state[1])
        weights_written = []
        if self.layers is not None:
            h = hidden
            rows = torch.stack([b_ih[:h] + b_hh[:h], b_ih[h:2 * h] + b_hh[h:2 * h],
                                b_ih[2 * h:], b_hh[2 * h:]])
            weights_written = [(w_ih.numpy(), "float32"), (rows.numpy(), "float32"),
                               (w_hh.numpy(), "float32")]
        return self.emit("GRU", [sequence, state], [out, final],
                         {0: hidden, 1: w_ih.numel(), 2: 0}, weights_written)

    def pad_to(self, blob, next_top):
        """|blob| scaled until the next layer's first top is |next_top|."""
        assert self.blobs <= next_top, (self.blobs, next_top)
        while self.blobs < next_top:
            blob = self.scale(blob)
        return blob


def make_weights(family, seed):
    spec = FAMILIES[family]
    weak = family == "meeting_weak"
    family = "meeting" if weak else family
    g = torch.Generator().manual_seed(seed)

    def u(*shape, fan_in):
        return ((torch.rand(*shape, generator=g) * 2 - 1) / np.sqrt(fan_in)).float()

    b, d, s, c = spec["bands"], spec["df_bins"], spec["state"], spec["channels"]
    w = {
        "erb_conv": (u(c, 1, 3, 3, fan_in=9), u(c, fan_in=9)),
        "erb_emb": (u(s, c * b, fan_in=c * b), u(s, fan_in=c * b)),
        "df_conv": (u(c, 2, 3, 3, fan_in=18), u(c, fan_in=18)),
        "df_depthwise": (u(c, 1, 3, 3, fan_in=9), u(c, fan_in=9)),
        "df_point": (u(8, c, 1, 1, fan_in=c), u(8, fan_in=c)),
        "df_emb": (u(s, 8 * d, fan_in=8 * d), u(s, fan_in=8 * d)),
        "gains": (u(b, s, fan_in=s), u(b, fan_in=s)),
    }
    for i in range(spec["states"]):
        w["gru%d" % i] = [u(3 * s, s, fan_in=s), u(3 * s, s, fan_in=s), u(3 * s, fan_in=s),
                          u(3 * s, fan_in=s)]
    if family == "meeting":
        w["coef"] = (u(d * DF_TAPS * 2, s, fan_in=s), u(d * DF_TAPS * 2, fan_in=s))
        w["coef_conv"] = (u(DF_TAPS * 2, c, 1, 1, fan_in=c), u(DF_TAPS * 2, fan_in=c))
    if family == "asr":
        # Only a 1x3 depthwise kernel over the newest hop.
        w["df_depthwise"] = (u(c, 1, 1, 3, fan_in=3), u(c, fan_in=3))
    if weak:
        # Band gains near 1 (a bias of 4 under the sigmoid) and a deep
        # filter near 0 (its head scaled by 1/100). What the filter keeps
        # of a hop then follows where its energy lies: above bin 200 (5 kHz)
        # nearly all of it, below nearly none. The weak-suppress stage sees
        # "speech" hops (ratio above 0.5) and "noise" hops (below 0.2) as
        # the test audio chooses.
        w["gains"] = (w["gains"][0], w["gains"][1] + 4)
        for name in ("coef", "coef_conv"):
            w[name] = tuple(t / 100 for t in w[name])
    return w


def zero_states(family):
    spec = FAMILIES[family]
    states = [torch.zeros(1, spec["state"]) for _ in range(spec["states"])]
    cache = torch.zeros(*CACHE_SHAPE) if family.startswith("meeting") else None
    return states, cache


def forward(family, w, erb, spectrum, states, cache, layers=None):
    """One hop: erb (3, B) and spectrum (3, 2D) as the filter feeds them,
    states (1, S) each, the cache (32, 2, 200) for "meeting". Returns the
    outputs by name. Appends the layers to `layers` when given; the order of
    the ops below is what puts each output on its blob number."""
    spec = FAMILIES[family]
    meeting = family.startswith("meeting")
    b, d, s = spec["bands"], spec["df_bins"], spec["state"]
    g = Net(layers)
    erb_in = g.input(erb, {0: b, 1: 3})
    spectrum_in = g.input(spectrum, {0: 2 * d, 1: 3})
    state_in = [g.input(state, {0: s, 1: 1}) for state in states]
    cache_in = g.input(cache, {0: 200, 1: 2, 2: 32}) if meeting else None

    erb_features = g.relu(g.conv(g.shaped(erb_in, (1, 3, b)), *w["erb_conv"]))
    erb_emb = g.inner_product(g.flat(erb_features), *w["erb_emb"])
    # Interleaved real, imaginary per bin: (hops, bins, 2) to (2, hops, bins).
    spectrum_planes = g.permute(g.shaped(spectrum_in, (3, d, 2)), 4, (2, 0, 1))
    df_now = g.relu(g.conv(spectrum_planes, *w["df_conv"]))
    out = {}
    if meeting:
        df_now, df_skip = g.split(df_now)
        # The last two hops of this convolution's output come back as the
        # cache: the depthwise kernel spans three hops.
        joined, for_cache = g.split(g.concat_rows(cache_in, df_now))
        df_features = g.relu(g.conv(joined, *w["df_depthwise"], depthwise=True))
    else:
        df_features = g.relu(g.conv(df_now, *w["df_depthwise"], depthwise=True))
    df_point = g.conv(df_features, *w["df_point"])
    df_emb = g.inner_product(g.flat(df_point), *w["df_emb"])
    emb = g.relu(g.add(erb_emb, df_emb))
    emb = g.shaped(g.pad_to(emb, 43 if meeting else 39), (1, s))

    first = 44 if meeting else 40
    out_a, out["state_a"] = g.gru(emb, state_in[0], w["gru0"])
    assert out["state_a"][0] == "b%d" % (first + 1)
    if meeting:
        to_b, to_c = g.split(out_a)
    else:
        to_b = out_a
    out_b, out["state_b"] = g.gru(g.pad_to(to_b, 55 if meeting else 49), state_in[1], w["gru1"])
    gains = g.inner_product(out_b, *w["gains"])
    out["gains"] = g.unary("Sigmoid", g.pad_to(gains, 79 if meeting else 73), torch.sigmoid)

    if meeting:
        out_c, out["state_c"] = g.gru(g.pad_to(to_c, 84), state_in[2], w["gru2"])
        _, out["cache"] = g.slice_rows(g.pad_to(for_cache, 91), 1)
        # Per bin its three taps, real then imaginary: the network part as
        # (bins, 6), plus a 1x1 convolution of the newest hop's features.
        coefficients = g.shaped(g.unary("TanH", g.inner_product(out_c, *w["coef"]), torch.tanh),
                                (d, 2 * DF_TAPS))
        skip = g.shaped(g.conv(df_skip, *w["coef_conv"]), (2 * DF_TAPS, d))
        out["coefficients"] = g.add(coefficients, g.permute(skip, 1, (1, 0)))

    for name, number in spec["outputs"]:
        assert out[name][0] == "b%d" % number, (name, out[name][0], number)
    return {name: value for name, (_, value) in out.items()}


def write(family, folder):
    spec = FAMILIES[family]
    layers = []
    states, cache = zero_states(family)
    forward(family, make_weights(family, 66), torch.zeros(3, spec["bands"]),
            torch.zeros(3, 2 * spec["df_bins"]), states, cache, layers)
    with open(os.path.join(folder, "net.param.txt"), "w") as f:
        f.write(vx.param_text(layers))
    with open(os.path.join(folder, "net.bin.raw"), "wb") as f:
        f.write(vx.weight_blob(layers))


# ---------------------------------------------------------------- filters' arithmetic

WIDTHS = {
    "asr": [2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 5, 6, 7, 8, 10, 10, 13, 15, 17, 19, 24],
    "meeting": [2, 2, 2, 2, 2, 2, 2, 3, 4, 5, 4, 6, 7, 7, 8, 10, 11, 12, 15, 16, 19, 21, 25, 28,
                31, 37, 41, 48, 54, 62, 71, 82],
}


def sqrt_hann(n):
    """The transform's window for a hop of n/2: periodic square-root Hann."""
    i = np.arange(n)
    return np.sqrt(0.5 - 0.5 * np.cos(np.pi * np.where(i < n // 2, i, n - i) / (n // 2)))


def to_int16(values):
    """Saturated, then truncated towards zero."""
    return np.trunc(np.clip(values, -32768.0, 32767.0))


class Transform:
    """Windowed real transform of the DSP library: forward scaled by 1/n,
    inverse unscaled, the window on both sides; overlap-add of hops n/2."""

    def __init__(self, n):
        self.n = n
        self.window = sqrt_hann(n)
        self.analysis = np.zeros(n)
        self.accumulator = np.zeros(n)

    def forward(self, hop):
        self.analysis = np.concatenate([self.analysis[len(hop):], hop / 32768.0])
        return np.fft.rfft(self.analysis * self.window) / self.n

    def inverse(self, spectrum):
        self.accumulator += np.fft.irfft(spectrum, self.n) * self.n * self.window
        out = self.accumulator[:self.n // 2] * 32768.0
        self.accumulator = np.concatenate([self.accumulator[self.n // 2:], np.zeros(self.n // 2)])
        return out


def hop_rms(hop):
    return np.float32(np.sqrt(np.sum(hop.astype(np.float64) ** 2) / len(hop)) / 32768.0)


def render_asr(audio, gains):
    """The ASR-friendly filter over hops of (bands, 160) input samples and the
    band gains it used: the transform, the gains on the spectrum two hops
    back, the high-pass filter, the level guard on the raw low band delayed
    by 480 samples, and the upper bands delayed the same and scaled by the
    mean gain of bins 120..159."""
    transform = Transform(320)
    previous = np.zeros(161, complex)
    delayed = np.concatenate([np.zeros((len(audio[0]), 480)), np.concatenate(audio, axis=1)],
                             axis=1)
    pole = np.float32(0.982)
    coefficient = np.float32((1 - pole) * (1 - pole) * np.float32(0.7) + pole * pole)
    state1 = state2 = np.float32(0)
    speech_frames, weighted_level, weighted_count, mean_level, hangover = 0, 0.0, 0.0, 0.0, 0
    out = []
    for t, (hop, band_gains) in enumerate(zip(audio, gains)):
        spectrum = transform.forward(hop[0])
        bin_gains = np.repeat(band_gains, WIDTHS["asr"])
        # The gains apply to the hop before the one just analysed.
        processed = transform.inverse(previous * bin_gains)
        previous = spectrum
        filtered = np.zeros(160, np.float32)
        for i, x in enumerate(processed.astype(np.float32)):
            y = pole * (state1 + x)
            state1, state2 = np.float32(2) * (y - x) + state2, x - (state1 + x) * coefficient
            filtered[i] = y
        processed = to_int16(filtered)
        raw = delayed[0, t * 160:(t + 1) * 160]
        r = hop_rms(processed)
        level = 20 * np.log10(r) if r > 0 else -90.3
        speech = tested_at_cap = False
        if level > -50:
            before = speech_frames
            speech_frames += 1
            alpha = 0.995 if before < 199 else 0.9995
            weighted_level = alpha * weighted_level + r
            weighted_count = alpha * weighted_count + 1
            mean_level = weighted_level / weighted_count
            if speech_frames > 200:
                speech_frames = 200
                speech = r >= 0.1 * mean_level
                tested_at_cap = True
        if not tested_at_cap and speech_frames > 0 and r >= 0.1 * mean_level:
            speech = True
        if speech:
            hangover = 20
        elif hangover > 0:
            hangover -= 1
        else:
            raw = np.trunc(raw * min(r / (hop_rms(raw) + 1e-10), 1.0))
        factor = bin_gains[120:160].mean()
        upper = to_int16(delayed[1:, t * 160:(t + 1) * 160] * factor)
        out.append(np.concatenate([raw[None], upper]))
    return np.array(out)


ALL_PASS_1 = (6418, 36982, 57261)
ALL_PASS_2 = (21333, 49062, 63010)


def saturate(value, bits):
    return max(-(1 << (bits - 1)), min((1 << (bits - 1)) - 1, value))


def all_pass(data, coefficients, state):
    """Three cascaded first-order all-pass sections in Q16 over Q10
    samples, with the fixed-point rounding of the band splitter; |state|
    (x[-1], y[-1] per section) is updated."""
    for section, a in enumerate(coefficients):
        previous_in, previous_out = state[2 * section:2 * section + 2]
        out = []
        for x in data:
            difference = saturate(x - previous_out, 32)
            value = previous_in + (difference >> 16) * a + (((difference & 0xFFFF) * a) >> 16)
            value = (value + (1 << 31)) % (1 << 32) - (1 << 31)  # wraps as int32
            out.append(value)
            previous_in, previous_out = x, value
        state[2 * section:2 * section + 2] = [previous_in, previous_out]
        data = out
    return data


class BandSplit:
    """The two-band split of a 32 kHz frame into 16 kHz bands and back."""

    def __init__(self):
        self.states = [[0] * 6 for _ in range(4)]

    def analyze(self, frame):
        frame = [int(v) for v in frame]
        odd = all_pass([v << 10 for v in frame[1::2]], ALL_PASS_1, self.states[0])
        even = all_pass([v << 10 for v in frame[0::2]], ALL_PASS_2, self.states[1])
        return np.array([[saturate((f1 + f2 + 1024) >> 11, 16) for f1, f2 in zip(odd, even)],
                         [saturate((f1 - f2 + 1024) >> 11, 16) for f1, f2 in zip(odd, even)]])

    def synthesize(self, bands):
        low, high = ([int(v) for v in band] for band in bands)
        total = all_pass([(a + b) << 10 for a, b in zip(low, high)], ALL_PASS_2, self.states[2])
        difference = all_pass([(a - b) << 10 for a, b in zip(low, high)], ALL_PASS_1,
                              self.states[3])
        out = np.zeros(2 * len(low))
        out[0::2] = [saturate((v + 512) >> 10, 16) for v in difference]
        out[1::2] = [saturate((v + 512) >> 10, 16) for v in total]
        return out


def render_asr32(frames, gains):
    """The ASR-friendly filter over 32 kHz frames of 640 samples: each split
    into its two bands, the two hops of each rendered as render_asr does
    (the upper band as the one upper band), the bands merged back."""
    split = BandSplit()
    bands = [split.analyze(frame) for frame in frames]
    hops = [band[:, half * 160:(half + 1) * 160] for band in bands for half in (0, 1)]
    rendered = render_asr(hops, gains)
    return np.array([split.synthesize(np.concatenate([rendered[2 * f], rendered[2 * f + 1]],
                                                     axis=1))
                     for f in range(len(frames))])


def render_meeting(audio, gains, coefficients, weak=None):
    """The meeting filter over hops of 640 samples, the band gains and
    deep-filter coefficients it used: gains on the previous hop's spectrum,
    the deep filter over the last three gained spectra with the previous
    hop's coefficients, the gained spectrum one hop back elsewhere. |weak|,
    when given, is a WeakSuppress whose stage then follows the deep filter."""
    transform = Transform(1280)
    previous = np.zeros(641, complex)
    two_back = np.zeros(641, complex)
    gained = [np.zeros(641, complex)] * 3
    taps = np.zeros((200, DF_TAPS), complex)
    out = []
    for hop, band_gains, w in zip(audio, gains, coefficients):
        spectrum = transform.forward(hop)
        gained = gained[1:] + [np.repeat(band_gains, WIDTHS["meeting"]) * previous]
        result = gained[1].copy()
        result[:200] = sum(taps[:, tap] * gained[tap][:200] for tap in range(DF_TAPS))
        w = np.asarray(w).reshape(200, DF_TAPS, 2)
        taps = w[:, :, 0] + 1j * w[:, :, 1]
        if weak is not None:
            result = weak.stage(result, two_back)
        two_back, previous = previous, spectrum
        out.append(to_int16(transform.inverse(result)))
    return np.array(out)


class WeakSuppress:
    """The meeting filter's weak-suppress stage with its statistics, the
    music probability 0. |frame| is the filter's frame number of the hop
    being processed."""

    SILENCE = -90.3
    FLOOR = 10 ** (-17 / 20)

    def __init__(self, frame):
        self.frame = frame
        self.speechy = True
        self.high_run = self.low_run = 0
        self.recent, self.speech, self.noise = [], [], []
        self.snr = self.SILENCE
        self.low_snr_run = self.high_snr_run = 0
        self.low_snr = False
        # Per hop: (ratio, speechy, low SNR), for the test to say what it reached.
        self.trace = []

    def stage(self, processed, unprocessed):
        self.frame += 1
        px, pb = np.abs(processed) ** 2, np.abs(unprocessed) ** 2
        ratio = np.sqrt(px[5:].sum() / pb[5:].sum()) if pb[5:].sum() > 0 else 0.0
        if ratio > 0.5:
            if not self.speechy and self.high_run >= 9:
                self.speechy = True
            self.high_run, self.low_run = self.high_run + 1, 0
        else:
            if self.speechy and self.low_run >= 99:
                self.speechy = False
            self.high_run, self.low_run = 0, self.low_run + 1
        self.statistics(pb.sum(), ratio)
        self.trace.append((ratio, self.speechy, self.low_snr))
        if self.speechy and not self.low_snr:
            return unprocessed.copy()
        floored = (px > 0) & (px < self.FLOOR ** 2 * pb)
        scale = np.ones(len(px))
        scale[floored] = np.sqrt(self.FLOOR ** 2 * pb[floored] / px[floored])
        return processed * scale

    def statistics(self, energy, ratio):
        self.recent = (self.recent + [(energy, ratio, self.frame)])[-10:]
        if len(self.recent) == 10:
            if all(r > 0.5 for _, r, _ in self.recent):
                self.speech = (self.speech + [self.recent[0]])[-100:]
            elif all(r < 0.2 for _, r, _ in self.recent):
                self.noise = (self.noise + [self.recent[0]])[-100:]
        self.speech = [r for r in self.speech if self.frame - r[2] < 1501]
        self.noise = [r for r in self.noise if self.frame - r[2] < 1501]
        self.snr = self.SILENCE
        if len(self.speech) < 100 or len(self.noise) < 100:
            return
        s, n = (10 ** (np.mean([10 * np.log10(e + 1e-10) for e, _, _ in records]) / 10)
                for records in (self.speech, self.noise))
        if not (s - n > 0 and n > 0):
            return
        self.snr = 10 * np.log10((s - n) / n)
        if self.SILENCE < self.snr < 25:
            if not self.low_snr and self.low_snr_run >= 99:
                self.low_snr = True
            self.low_snr_run, self.high_snr_run = self.low_snr_run + 1, 0
        elif self.snr > 30:
            if self.low_snr and self.high_snr_run >= 99:
                self.low_snr = False
            self.high_snr_run, self.low_snr_run = self.high_snr_run + 1, 0


def render_meeting_weak(audio, gains, coefficients, latch):
    """The meeting filter in weak-suppress mode, latched on hop |latch|:
    until then the input delayed by three hops (silence first), from then
    on the processed path from a fresh transform, its weak-suppress stage
    on. Checks that the audio reached every branch of the stage."""
    before = [np.zeros(640) if t < 3 else audio[t - 3] for t in range(latch)]
    weak = WeakSuppress(latch)
    after = render_meeting(audio[latch:], gains, coefficients, weak)
    ratios, speechy, low_snr = (np.array(v) for v in zip(*weak.trace))
    reached = {"ratio above 0.5": (ratios > 0.5).any(), "ratio below 0.2": (ratios < 0.2).any(),
               "speechy cleared": not speechy.all(), "speechy again": speechy[-1],
               "low SNR": low_snr.any()}
    missed = [name for name, seen in reached.items() if not seen]
    assert not missed, "the test audio never reached: %s" % ", ".join(missed)
    return np.concatenate([np.array(before).reshape(-1, 640), after])


def run(folder):
    # One core's worth: the test machine runs other tests beside this one.
    torch.set_num_threads(1)
    values = sys.stdin.read().split()
    pos = 1

    def take(count):
        nonlocal pos
        pos += count
        return np.array(values[pos - count:pos], dtype=np.float64)

    weights = {}
    for case in range(int(values[0])):
        rendering, units, runs = values[pos], int(values[pos + 1]), int(values[pos + 2])
        pos += 3
        how = RENDERINGS[rendering]
        network = how["network"]
        spec = FAMILIES[network]
        meeting = network.startswith("meeting")
        assert runs == (units - how["latch"]) * how["runs_per_unit"], (rendering, units, runs)
        w = weights.setdefault(network, make_weights(network, 66))
        b, d = spec["bands"], spec["df_bins"]
        fed = [(take(3 * b), take(6 * d)) for _ in range(runs)]
        audio = [take(how["unit"]) for _ in range(units)]
        used = [take(b + (d * DF_TAPS * 2 if meeting else 0)) for _ in range(runs)]
        states, cache = zero_states(network)
        out = []
        with torch.no_grad():
            for erb, spectrum in fed:
                result = forward(network, w, torch.tensor(erb, dtype=torch.float32).reshape(3, b),
                                 torch.tensor(spectrum, dtype=torch.float32).reshape(3, 2 * d),
                                 states, cache)
                states = [result[name] for name in ("state_a", "state_b", "state_c")
                          if name in result]
                cache = result.get("cache")
                out += [result[name].reshape(-1).numpy() for name, _ in spec["outputs"]]
        if rendering == "asr":
            rendered = render_asr([a.reshape(3, 160) for a in audio], used)
        elif rendering == "asr32":
            rendered = render_asr32(audio, used)
        elif rendering == "meeting":
            rendered = render_meeting(audio, [u[:b] for u in used], [u[b:] for u in used])
        else:
            rendered = render_meeting_weak(audio, [u[:b] for u in used], [u[b:] for u in used],
                                           how["latch"])
        out.append(rendered.reshape(-1))
        with open(os.path.join(folder, "expected%d.f32" % case), "wb") as f:
            f.write(np.concatenate(out).astype("<f4").tobytes())


def bench(family):
    torch.set_num_threads(1)
    spec = FAMILIES[family]
    b, d = spec["bands"], spec["df_bins"]
    values = sys.stdin.read().split()
    data = np.array(values[1:], dtype=np.float32).reshape(int(values[0]), 3 * b + 6 * d)
    runs = [(torch.tensor(row[:3 * b]).reshape(3, b), torch.tensor(row[3 * b:]).reshape(3, 2 * d))
            for row in data]
    w = make_weights(family, 66)
    names = [name for name, _ in spec["outputs"]]

    def step(erb, spectrum, *carried):
        states, cache = (list(carried[:-1]), carried[-1]) if family == "meeting" else \
            (list(carried), None)
        result = forward(family, w, erb, spectrum, states, cache)
        return tuple(result[name] for name in names)

    def carried_of(result):
        out = dict(zip(names, result))
        return [out[name] for name in ("state_a", "state_b", "state_c", "cache") if name in out]

    states, cache = zero_states(family)
    start = states + ([cache] if cache is not None else [])
    # The weights the graph writes out become constants of the trace, as
    # they should: its warnings about them say nothing here.
    warnings.simplefilter("ignore", torch.jit.TracerWarning)
    with torch.no_grad():
        step(runs[0][0], runs[0][1], *start)  # builds the GRU modules outside the trace
        traced = torch.jit.trace(step, (runs[0][0], runs[0][1], *start), check_trace=False)
    print_pass_times([step, traced], runs, start, carried_of)


def print_pass_times(functions, runs, start, carried_of):
    """Prints, per function of (inputs..., carried...), the CPU microseconds
    per run over |runs| with what it returns carried over: the median of five
    passes after a warm-up pass; then, when ONNX Runtime is asked for, its
    microseconds per run of the last function."""

    def one_pass(function):
        carried = start
        begin = time.thread_time()
        with torch.no_grad():
            for inputs in runs:
                carried = carried_of(function(*inputs, *carried))
        return (time.thread_time() - begin) / len(runs)

    for function in functions:
        one_pass(function)
        print("%.3f" % (np.median([one_pass(function) for _ in range(5)]) * 1e6))
    sys.stdout.flush()
    # The benches put bench/ on the path when they want ONNX Runtime next to
    # PyTorch: the last function, exported, on the first run's inputs.
    try:
        import onnxruntime_peer
    except ImportError:
        return
    if onnxruntime_peer.enabled():
        onnxruntime_peer.print_median_us(functions[-1], list(runs[0]) + list(start))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        for network, folder in zip(sys.argv[2::2], sys.argv[3::2]):
            write(network, folder)
    elif sys.argv[1] == "bench":
        bench(sys.argv[2])
    else:
        run(sys.argv[2])
