#!/usr/bin/python3
"""Writes a voice folder and a common resource folder that the offline
synthesis engine loads, for the engine, pipeline and script tests.

    engine_voice.py voice VOICE_DIR [--drop SYMBOL] [--speaker NAME] [--pause-voice]
                                    [--ascii-marks] [--full]
    engine_voice.py common COMMON_DIR
    engine_voice.py render < GROUP

The voice is the plumbing voice of the synthesizer tests (voice_files.h):
one hidden channel, the mean the first row of the duration noise, the log
scale the token ids' bits read as floats, log durations a table (every
token 2.5 frames, 3 once rounded up) and a decoder that repeats each latent
frame into hop (64) samples, at 16 kHz. Its phoneme table covers the pack
builder's words; --drop leaves a symbol out, --speaker names the one voice
of the speaker map (default "velora"), --ascii-marks adds the ASCII marks
"," "." "!" "?" ":" ";" to the table, and --full makes a voice that can say
every reading of the pack builder's Chinese section (its table also holds
their initials and finals) and groups of up to 2048 tokens. The graphs are
stored as voice
folders have them: scrambled param text and a weight blob behind the 32-byte
prefix, enciphered with AES-128-CBC under the runtime's default keys.

--pause-voice makes the voice that every post-processing stage acts on:
its table also holds "g", "ong" and "uo" (for 中国), its config trims
pauses longer than 10 frames to 4, chosen token positions last longer
(PAUSE_FRAMES: the PAD inside 中国 and the tone before it reach the
pause-repair threshold of 18 frames together, the PAD inside the first 你好
is a long pause), and its decoder is a 6 kHz carrier scaled by each latent
frame (a one-tap-per-sample Deconvolution1D with stride hop), whose
noise-like spectrum the F0 denoise stage flags.

render reads one synthesis group of that voice as JSON (the first-pass
token symbols and the positions the pause repair acts on) and prints, with
the engine's post-processing as its description gives it, "pcm n v..." (the
16-bit samples) and "gate n m..." (1 on output samples that derive from a
sample the F0 denoise gate opened on, else 0), then "trimmed n frames".

The common resources are the pack builder's Chinese ("sandhi") and English
sections, enciphered with the default key of slot 1.
"""
import json
import math
import os
import sys

import numpy as np
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "resources"))
sys.path.insert(0, os.path.join(HERE, "internal", "inference"))
import pack_builder  # noqa: E402
import plumbing_oracle  # noqa: E402
import vexa_export as vx  # noqa: E402

HOP = 64
RATE = 16000
# The runtime's default (key, iv) of the param files (set 0) and the weight
# files (set 1).
PARAM_KEY = ("5d1e934ac7286fb03e81d4176af209bc", "92470ce538af711dc65b248ef9036db2")
WEIGHT_KEY = ("a36c15f84e972bd0710ae65fc9348d1b", "27d9804bf316ae650cb752e839c1749f")
NOISE_SCALE_DEFAULT = 0.667
NOISE_W_DEFAULT = 0.8
# Slot 1 of the common resources.
COMMON_SEEDS = ("c72e84519b06f36a", "18d54fa27ce930b4")

SYMBOLS = ["_", "^", "$", "，", "。", "n", "i", "h", "ao", "1", "2", "3", "4", "5",
           "x", "c", "s", "zh", "ch", "sh", "EN: ", "EN:.", "EN:,", "EN:?", "EN:!", "EN::",
           "EN:;"] + ["EN:" + s for s in (
               "AA0 AA1 AA2 AE0 AE1 AE2 AH0 AH1 AH2 AO0 AO1 AO2 AW0 AW1 AW2 AY0 AY1 AY2 B CH D "
               "DH EH0 EH1 EH2 ER0 ER1 ER2 EY0 EY1 EY2 F G HH IH0 IH1 IH2 IY0 IY1 IY2 JH K L M N "
               "NG OW0 OW1 OW2 OY0 OY1 OY2 P R S SH T TH UH0 UH1 UH2 UW UW0 UW1 UW2 V W Y Z "
               "ZH").split()]


def encipher(data, key):
    padder = padding.PKCS7(128).padder()
    plain = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(bytes.fromhex(key[0])), modes.CBC(bytes.fromhex(key[1]))).encryptor()
    return encryptor.update(plain) + encryptor.finalize()


def write_graph(folder, stem, layers):
    with open(os.path.join(folder, stem + ".vexa.miravaparams"), "wb") as f:
        f.write(encipher(vx.param_text(layers).encode("ascii"), PARAM_KEY))
    blob = b"P" * 32 + vx.weight_blob(layers)
    with open(os.path.join(folder, stem + ".vexa.miravabin"), "wb") as f:
        f.write(encipher(blob, WEIGHT_KEY))


def write_config(folder, symbols, rate, hop, hidden_channels, speaker="velora",
                 noise_scale=NOISE_SCALE_DEFAULT, noise_w=NOISE_W_DEFAULT, long_pad=None):
    """The voice's "config.json": one speaker, symbol i has id i; |long_pad|
    (threshold, target) trims long pauses."""
    config = {
        "phoneme_type": "mixed",
        "audio": {"sample_rate": rate},
        "num_symbols": len(symbols),
        "num_speakers": 1,
        "hidden_channels": hidden_channels,
        "hop_length": hop,
        "speaker_id_map": {speaker: 0},
        "inference": {"noise_scale": noise_scale, "length_scale": 1, "noise_w": noise_w},
        "phoneme_id_map": {s: [i] for i, s in enumerate(symbols)},
    }
    if long_pad:
        config["long_pad_threshold_frames"], config["long_pad_target_frames"] = long_pad
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)


# The pause voice: its extra symbols, long-PAD limits, frames by token
# position (others 3) and decoder carrier.
PAUSE_SYMBOLS = ["g", "ong", "uo"]
LONG_PAD = (10, 4)
PAUSE_FRAMES = {6: 12, 9: 5, 10: 4, 14: 16}
CARRIER_HZ = 6000
CARRIER_AMPLITUDE = 0.25
DEFAULT_FRAMES = 3


def pause_symbols():
    return SYMBOLS + PAUSE_SYMBOLS


def frames_at(position):
    return PAUSE_FRAMES.get(position, DEFAULT_FRAMES)


def carrier():
    """One hop of the carrier; 6 kHz fills 64 samples at 16 kHz with whole
    periods, so its phase runs on from frame to frame."""
    j = np.arange(HOP)
    return (CARRIER_AMPLITUDE * np.sin(2 * np.pi * CARRIER_HZ * j / RATE)).astype(np.float32)


ASCII_MARKS = [",", ".", "!", "?", ":", ";"]
# The Chinese converter's initials, longest first, as it splits readings.
PINYIN_INITIALS = ["zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l", "g", "k", "h", "j",
                   "q", "x", "r", "z", "c", "s", "y", "w"]


def pack_phonemes():
    """The initials and finals of every reading in the pack builder's
    Chinese section ("Ø" for a reading without an initial)."""
    found = []
    readings = [r for _, rs in pack_builder.CHARACTERS for r in rs]
    readings += [r for _, rs in pack_builder.PHRASES for r in rs]
    for reading in readings:
        rest = reading.rstrip("12345")
        initial = next((i for i in PINYIN_INITIALS if len(i) < len(rest) and rest.startswith(i)),
                       "Ø")
        final = rest[len(initial):] if initial != "Ø" else rest
        found += [p for p in (initial, final) if p not in found]
    return found


def write_voice(folder, drop=None, speaker="velora", pause_voice=False, ascii_marks=False,
                full=False):
    symbols = [s for s in (pause_symbols() if pause_voice else SYMBOLS) if s != drop]
    if ascii_marks:
        symbols += ASCII_MARKS
    if full:
        symbols += [p for p in pack_phonemes() if p not in symbols]
    write_config(folder, symbols, RATE, HOP, 1, speaker,
                 long_pad=LONG_PAD if pause_voice else None)
    table = np.full(2048 if full else 400, math.log(2.5), np.float32)
    if pause_voice:
        # exp(log(f - 0.5)) rounds up to f frames.
        for position, frames in PAUSE_FRAMES.items():
            table[position] = math.log(frames - 0.5)
    write_graph(folder, "encdp", [
        vx.Layer("Input", "tokens", [], ["tokens"]),
        vx.Layer("Input", "noise", [], ["noise"]),
        vx.Layer("Crop", "mean", ["noise"], ["mean"], {1: 0, 3: -233, 4: 1}),
        vx.Layer("Crop", "log_scale", ["tokens"], ["log_scale"], {3: -233}),
        vx.Layer("MemoryData", "log_duration", [], ["log_duration"], {0: len(table)},
                 [(table, "raw")]),
    ])
    if pause_voice:
        decoder = vx.Layer("Deconvolution1D", "pcm", ["latent"], ["pcm"],
                           {0: 1, 1: HOP, 2: 1, 3: HOP, 4: 0, 15: 0, 5: 0, 6: HOP},
                           [(carrier(), "float32")])
    else:
        decoder = vx.Layer("Padding", "pcm", ["latent"], ["pcm"], {1: HOP - 1, 4: 1})
    write_graph(folder, "flowdec", [vx.Layer("Input", "latent", [], ["latent"]), decoder])


def render(group):
    """What the engine makes of one group on the pause voice, stage by stage
    as described: pause repair at the given positions, latent, decoder, F0
    gate, long-PAD trim, PAD blend and 16-bit conversion (volume 1). The F0
    stage itself is not rendered: "gate" marks the samples it may change."""
    F = np.float32
    ids = {s: i for i, s in enumerate(pause_symbols())}
    tokens = [ids[s] for s in group["symbols"]]
    pad, separator = ids["_"], ids["，"]
    first = [frames_at(i) for i in range(len(tokens))]
    # Insert "，" and "_" before each reported word; keep the first-pass
    # frames of the two tokens before the break.
    repaired, edits = [], []
    for i, token in enumerate(tokens):
        if i in group["repair_positions"]:
            edits.append((len(repaired), first[i - 2], first[i - 1]))
            repaired += [separator, pad]
        repaired.append(token)
    durations = [frames_at(i) for i in range(len(repaired))]
    breaks = []
    for q, phone, pause in edits:
        durations[q - 2] = max(math.ceil(float(F(0.7)) * phone), 1)
        durations[q - 1] = max(math.ceil(float(F(0.7)) * pause), 1)
        breaks.append(q)
    # The latent: the second preflight's noise row 0 as mean, the token ids'
    # bits as log scale, one Gaussian draw per frame.
    t = len(repaired)
    generator = plumbing_oracle.SplitMix64()
    noise = np.zeros(2 * t, dtype=F)
    for i in range(0, 2 * t, 2):
        z0, z1 = generator.gaussian_pair()
        noise[i], noise[i + 1] = z0 * F(NOISE_W_DEFAULT), z1 * F(NOISE_W_DEFAULT)
    log_scale = np.array(repaired, dtype=np.int32).view(F)
    generator = plumbing_oracle.SplitMix64()
    latent = []
    for i, d in enumerate(durations):
        for _ in range(d):
            z0, _ = generator.gaussian_pair()
            s = np.clip(log_scale[i], F(-10), F(10))
            latent.append(F(noise[i] + np.exp(s) * z0 * F(NOISE_SCALE_DEFAULT)))
    pcm = np.concatenate([F(v) * carrier() for v in latent]).astype(F)
    # The F0 gate: the targets' samples, with a PAD just before one.
    targets = [ids[s] for s in ("x", "c", "s", "zh", "ch", "sh")]
    gate = np.zeros(len(pcm), dtype=np.uint8)
    frame = 0
    for j, (token, d) in enumerate(zip(repaired, durations)):
        if token in targets:
            start = frame - (durations[j - 1] if j > 0 and repaired[j - 1] == pad else 0)
            gate[HOP * start:HOP * (frame + d)] = 1
        frame += d
    # Long-PAD trim.
    pauses = {ids[s] for s in (" ", "!", ",", ".", ":", ";", "?", "—", "…", "、", "。", "！", "，",
                               "：", "；", "？", "EN: ", "EN:!", "EN:,", "EN:.", "EN:?", "EN:;",
                               "EN::") if s in ids}
    threshold, target = LONG_PAD
    head, tail = HOP * ((target + 1) // 2), HOP * (target - (target + 1) // 2)
    offsets = np.concatenate([[0], np.cumsum(durations) * HOP])
    out, out_gate, resume, trimmed, removed = [], [], 0, 0, 0
    for j, (token, d) in enumerate(zip(repaired, durations)):
        if (token != pad or d <= threshold or j < 2 or j + 2 >= t or repaired[j - 1] in pauses or
                repaired[j + 1] in pauses):
            continue
        cut_start, cut_end = offsets[j] + head, offsets[j + 1] - tail
        out += list(pcm[resume:cut_start])
        out_gate += list(gate[resume:cut_start])
        c = min(32, tail, cut_end - cut_start)
        for k in range(c):
            x = F(k / (c - 1)) if c >= 2 else F(0)
            out.append(F((F(1) - x) * pcm[cut_start + k] + x * pcm[cut_end + k]))
            out_gate.append(gate[cut_start + k] | gate[cut_end + k])
        resume = cut_end + c
        durations[j] = target
        trimmed += 1
        removed += d - target
    out += list(pcm[resume:])
    out_gate += list(gate[resume:])
    pcm, gate = np.array(out, dtype=F), np.array(out_gate, dtype=np.uint8)
    # PAD blend of each inserted break.
    offsets = np.concatenate([[0], np.cumsum(durations) * HOP])
    out, out_gate, position = [], [], 0
    for i in breaks:
        n = HOP * min(durations[i - 1], durations[i + 1])
        k, m = offsets[i] - n, offsets[i + 1]
        out += list(pcm[position:k])
        out_gate += list(gate[position:k])
        out += [F((pcm[k + u] + pcm[m + u]) * F(0.5)) for u in range(n)]
        out_gate += [gate[k + u] | gate[m + u] for u in range(n)]
        position = m + n
    out += list(pcm[position:])
    out_gate += list(gate[position:])
    samples = []
    for v in out:
        v = float(v) * 32768.0
        samples.append(32767 if v >= 32767 else -32768 if v <= -32768 else
                       int(math.copysign(math.floor(abs(v) + 0.5), v)))
    print("pcm " + " ".join(str(v) for v in [len(samples)] + samples))
    print("gate " + " ".join(str(int(v)) for v in [len(out_gate)] + out_gate))
    print("trimmed %d %d" % (trimmed, removed))


def main():
    if sys.argv[1:2] == ["render"]:
        render(json.load(sys.stdin))
        return
    what, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    if what == "voice":
        flags = ("--pause-voice", "--ascii-marks", "--full")
        args = [a for a in sys.argv[3:] if a not in flags]
        options = dict(zip(args[::2], args[1::2]))
        write_voice(folder, options.get("--drop"), options.get("--speaker", "velora"),
                    "--pause-voice" in sys.argv[3:], "--ascii-marks" in sys.argv[3:],
                    "--full" in sys.argv[3:])
    elif what == "common":
        pack_builder.write(bytes.fromhex(COMMON_SEEDS[0]), bytes.fromhex(COMMON_SEEDS[1]),
                           os.path.join(folder, "common_resources.bin"),
                           {"chinese": "sandhi", "english": "valid"})
    else:
        sys.exit("usage: engine_voice.py voice|common FOLDER [--drop S] [--speaker NAME] "
                 "[--pause-voice] [--ascii-marks] [--full] | render")


if __name__ == "__main__":
    main()
