#!/usr/bin/python3
"""Writes the VITS-shaped test voice (random weights at test size: the graphs
of internal/inference/vits_encdp_voice.py and vits_flowdec_voice.py) as a
voice folder the offline engine loads, and renders in float64 torch what the
engine must say with it.

    vits_voice.py config VOICE_DIR
    vits_voice.py common COMMON_DIR
    vits_voice.py voice VOICE_DIR PLAIN_DIR < REQUESTS

config writes config.json alone: 22,050 Hz, 4 hidden channels, hop 64, the
speaker "velora", and a symbol table of every pinyin initial, final and
tone, the punctuation and the English phonemes. The frontend needs no more
to give the token ids.

common writes "common_resources.bin": the pack builder's Chinese ("sandhi")
and English sections, with readings for 今天气很 too.

voice reads a JSON list of requests, each a list of the synthesis groups
the frontend makes of it ({"tokens": [...], "clauseEnds": [...]}). It
draws the weights (again until no predicted duration of any group lies
within 1e-3 of an integer, and no two neighbours reach the pause-repair
threshold together), writes "encdp" and "flowdec" enciphered by `openssl
enc` (AES-128-CBC with PKCS#7 padding under the runtime's default keys; the
weight blob behind its 32-byte prefix) into VOICE_DIR and the plain files
into PLAIN_DIR (".param.txt", and ".bin" with the prefix), so that a test
can check that the runtime's own cipher gives the same bytes. It prints
JSON: for each request "durations" (per group) and "pcm", the int16 samples
of its groups in order, each group decoded clause by clause on the clause's
context window.
"""
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "internal", "inference"))
sys.path.insert(0, os.path.join(HERE, "resources"))
sys.path.insert(0, os.path.join(HERE, *[".."] * 4, "support"))

import engine_voice  # noqa: E402
import pack_builder  # noqa: E402

# The voice's modules bring PyTorch, which the common resources do without
# (an import of a few seconds): main() imports them for config and voice.
torch = plumbing_oracle = encdp = flowdec = None


def import_voice_modules():
    global torch, plumbing_oracle, encdp, flowdec
    import torch
    import plumbing_oracle
    import vits_encdp_voice as encdp
    import vits_flowdec_voice as flowdec


RATE = 22050
NOISE_SCALE = 0.667
# The pipeline's pause-repair threshold: no two neighbouring tokens of the
# test voice (a tone and a pause) reach it together, so the engine's PCM is
# the decoder's alone.
PAUSE_THRESHOLD_FRAMES = 18
# The log durations' offset: a few frames a token, so that pauses stay
# short and the audio small.
LOG_DURATION_OFFSET = -0.3
CHARACTERS = [["今", ["jin1"]], ["天", ["tian1"]], ["气", ["qi4"]], ["很", ["hen3"]]]

INITIALS = "b p m f d t n l g k h j q x zh ch sh r z c s y w Ø".split()
FINALS = ("a o e i u v ai ei ao ou an en ang eng ong er ia ie iao iu ian in iang ing iong "
          "ua uo uai ui uan un uang ue ve van vn uei uen iou").split()
TONES = [str(t) for t in range(6)]
PUNCTUATION = ["_", "^", "$", "，", "。", "？", "！", "、", "；", "："]
ENGLISH = [s for s in engine_voice.SYMBOLS if s.startswith("EN:")]
SYMBOLS = PUNCTUATION + INITIALS + FINALS + TONES + ENGLISH


def write_config(folder):
    engine_voice.write_config(folder, SYMBOLS, RATE, flowdec.HOP, encdp.C,
                              noise_scale=NOISE_SCALE, noise_w=encdp.NOISE_W)


def openssl_encipher(plain, out, key):
    subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", key[0], "-iv", key[1],
                    "-in", plain, "-out", out], check=True)


def encipher_graph(plain_folder, folder, stem):
    plain = os.path.join(plain_folder, stem)
    with open(plain + ".bin.raw", "rb") as f:
        weights = f.read()
    with open(plain + ".bin", "wb") as f:
        f.write(b"P" * 32 + weights)
    os.remove(plain + ".bin.raw")
    stored = os.path.join(folder, stem + ".vexa.mirava")
    openssl_encipher(plain + ".param.txt", stored + "params", engine_voice.PARAM_KEY)
    openssl_encipher(plain + ".bin", stored + "bin", engine_voice.WEIGHT_KEY)


def durations_of(w, tokens):
    """The encoder outputs and the frames per token at speed 1 and length
    scale 1, for the duration noise the synthesizer draws."""
    mean, log_scale, log_duration = encdp.reference(w, tokens, encdp.duration_noise(len(tokens)),
                                                    LOG_DURATION_OFFSET)
    frames = np.exp(log_duration.numpy())
    return mean, log_scale, frames


def fits(w, groups):
    for group in groups:
        _, _, frames = durations_of(w, group["tokens"])
        durations = np.maximum(np.ceil(frames), 1)
        if np.any(np.abs(frames - np.round(frames)) <= 1e-3) or np.any(
                durations[:-1] + durations[1:] >= PAUSE_THRESHOLD_FRAMES):
            return False
    return True


def latent_of(mean, log_scale, durations):
    """Each token's mean plus its scaled noise, repeated over its frames;
    one Gaussian pair per value (frame by frame, channel by channel), the
    first of the pair used."""
    generator = plumbing_oracle.SplitMix64()
    channels = mean.shape[0]
    columns = []
    for t, d in enumerate(durations):
        for _ in range(d):
            column = []
            for c in range(channels):
                z0, _ = generator.gaussian_pair()
                s = np.clip(float(log_scale[c, t]), -10.0, 10.0)
                column.append(float(mean[c, t]) + np.exp(s) * float(z0) * NOISE_SCALE)
            columns.append(column)
    return torch.tensor(np.array(columns).T, dtype=torch.float64)


def clause_ranges(durations, clause_ends):
    """(start, end, left, right) frames: a clause ends at its separator; the
    separator's frames are the next clause's left context, the token after
    it the clause's right context."""
    ranges = []
    start = end = left = 0
    for i, d in enumerate(durations):
        end += d
        if i in clause_ends:
            ranges.append((start, end, left, durations[i + 1]))
            start, left = end, d
    ranges.append((start, end, left, 0))
    return ranges


def render(w, model, groups):
    pcm, all_durations = [], []
    for group in groups:
        mean, log_scale, frames = durations_of(w, group["tokens"])
        durations = [max(int(np.ceil(f)), 1) for f in frames]
        latent = latent_of(mean.numpy(), log_scale.numpy(), durations)
        samples = np.array(flowdec.decode_ranges(model, latent,
                                                 clause_ranges(durations, group["clauseEnds"])))
        pcm.extend(int(v) for v in np.clip(np.round(samples * 32768.0), -32768, 32767))
        all_durations.append(durations)
    return {"durations": all_durations, "pcm": pcm}


def write_voice(folder, plain_folder, requests):
    write_config(folder)
    groups = [g for request in requests for g in request]
    rng = np.random.default_rng(65)
    while True:
        w = encdp.make_weights(rng, len(SYMBOLS))
        if fits(w, groups):
            break
    os.makedirs(plain_folder, exist_ok=True)
    encdp.write_plain(plain_folder, w, LOG_DURATION_OFFSET)
    model = flowdec.make_model(encdp.C)
    flowdec.write_plain(plain_folder, model, encdp.C)
    for stem in ("encdp", "flowdec"):
        encipher_graph(plain_folder, folder, stem)
    model = model.double()
    print(json.dumps([render(w, model, request) for request in requests]))


def main():
    what, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    if what in ("config", "voice"):
        import_voice_modules()
    if what == "config":
        write_config(folder)
    elif what == "voice":
        write_voice(folder, sys.argv[3], json.load(sys.stdin))
    elif what == "common":
        pack_builder.write(bytes.fromhex(engine_voice.COMMON_SEEDS[0]),
                           bytes.fromhex(engine_voice.COMMON_SEEDS[1]),
                           os.path.join(folder, "common_resources.bin"),
                           {"chinese": "sandhi", "characters": CHARACTERS, "english": "valid"})
    else:
        sys.exit("usage: vits_voice.py config|common FOLDER | voice FOLDER PLAIN_FOLDER")


if __name__ == "__main__":
    main()
