#!/usr/bin/python3
"""Writes a voice folder and a common resource folder that the offline
synthesis engine loads, for the engine, pipeline and script tests.

    engine_voice.py voice VOICE_DIR [--drop SYMBOL] [--speaker NAME]
    engine_voice.py common COMMON_DIR

The voice is the plumbing voice of the synthesizer tests (voice_files.h):
one hidden channel, the mean the first row of the duration noise, the log
scale the token ids' bits read as floats, log durations a table (every
token 2.5 frames, 3 once rounded up) and a decoder that repeats each latent
frame into hop (64) samples, at 16 kHz. Its phoneme table covers the pack
builder's words; --drop leaves a symbol out, --speaker names the one voice
of the speaker map (default "velora"). The graphs are stored as voice
folders have them: scrambled param text and a weight blob behind the 32-byte
prefix, enciphered with AES-128-CBC under the runtime's default keys.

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
import pack_builder  # noqa: E402
import vexa_export as vx  # noqa: E402

HOP = 64
RATE = 16000
# The runtime's default (key, iv) of the param files (set 0) and the weight
# files (set 1).
PARAM_KEY = ("5d1e934ac7286fb03e81d4176af209bc", "92470ce538af711dc65b248ef9036db2")
WEIGHT_KEY = ("a36c15f84e972bd0710ae65fc9348d1b", "27d9804bf316ae650cb752e839c1749f")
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
                 noise_scale=0.667, noise_w=0.8):
    """The voice's "config.json": one speaker, symbol i has id i."""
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
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False)


def write_voice(folder, drop=None, speaker="velora"):
    symbols = [s for s in SYMBOLS if s != drop]
    write_config(folder, symbols, RATE, HOP, 1, speaker)
    table = np.full(400, math.log(2.5), np.float32)
    write_graph(folder, "encdp", [
        vx.Layer("Input", "tokens", [], ["tokens"]),
        vx.Layer("Input", "noise", [], ["noise"]),
        vx.Layer("Crop", "mean", ["noise"], ["mean"], {1: 0, 3: -233, 4: 1}),
        vx.Layer("Crop", "log_scale", ["tokens"], ["log_scale"], {3: -233}),
        vx.Layer("MemoryData", "log_duration", [], ["log_duration"], {0: len(table)},
                 [(table, "raw")]),
    ])
    write_graph(folder, "flowdec", [
        vx.Layer("Input", "latent", [], ["latent"]),
        vx.Layer("Padding", "pcm", ["latent"], ["pcm"], {1: HOP - 1, 4: 1}),
    ])


def main():
    what, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    if what == "voice":
        args = sys.argv[3:]
        options = dict(zip(args[::2], args[1::2]))
        write_voice(folder, options.get("--drop"), options.get("--speaker", "velora"))
    elif what == "common":
        pack_builder.write(bytes.fromhex(COMMON_SEEDS[0]), bytes.fromhex(COMMON_SEEDS[1]),
                           os.path.join(folder, "common_resources.bin"),
                           {"chinese": "sandhi", "english": "valid"})
    else:
        sys.exit("usage: engine_voice.py voice|common FOLDER [--drop S] [--speaker NAME]")


if __name__ == "__main__":
    main()
