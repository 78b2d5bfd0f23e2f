#!/usr/bin/python3
"""Writes a common resource file ("common_resources.bin") for tests.

    pack_builder.py KEY_SEED_HEX NONCE_SEED_HEX < packs.json

packs.json is a list of [output path, recipe] pairs, so that one run of the
interpreter writes every file a test needs.

The key and nonce are SHA-256 of the 8-byte seeds (the nonce its first 12
bytes), as the SDK derives them from its key slot. The recipe (JSON, every
field optional) changes one thing at a time for the tests of the container:

  "drop": [id, ...]                  sections left out
  "sections": {"id": "hex", ...}     a section's bytes (added when new)
  "header": {"magic": "...", "version": n, "header_size": n,
             "total_size_delta": n, "section_count": n, "entry_size": n}
  "entries": {"index": {"id": n, "entry_version": n, "offset_delta": n,
                        "size": n, "ignored": n, "reserved": n}}
  "extra_bytes": n                   bytes after the image
  "files": [name, ...]               the archive's regular files (the image
                                     goes into each; default ["pack.bin"])
  "folders": n                       folder entries before the files
  "encrypted": true                  mark the entries encrypted
  "compress": false                  store instead of deflate
  "wrapper": false                   no prefix and trailer
  "flip": n                          flip one ciphertext byte

  "english": "variant"               one malformed English section (see
                                     ENGLISH_VARIANTS); "valid" for none
  "chinese": "variant"               one malformed Chinese section (see
                                     chinese_variants); "valid" for none;
                                     "random" for random tables (with "seed");
                                     "sandhi" with the tone-sandhi words;
                                     (with "characters": [[c, [reading]]]
                                     more characters and their readings)
                                     "realistic" from unicode-data's Unihan
                                     readings, for benchmarks
  "words": [[word, frequency, tag]]  with "chinese": lexicon words added, or
                                     replacing those of the same text
  "raw": true                        write the image alone, not enciphered
  "realistic": true                  the CMU section from festlex-cmu's
                                     lexicon (about 100,000 words), for
                                     benchmarks

The English sections are written from the hand-made tables below (with
"english" set); other sections are filler bytes.
"""
import functools
import hashlib
import io
import json
import random
import struct
import sys
import zipfile

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

REQUIRED = [0x1, 0x10001, 0x10002, 0x10003, 0x10004, 0x10005, 0x10006, 0x10007,
            0x20001, 0x20002, 0x20003, 0x20004, 0x20005, 0x20006, 0x20007, 0x2000a]
OPTIONAL = [0x10008, 0x20008, 0x20009]


def text(value):
    data = value.encode()
    return struct.pack("<I", len(data)) + data


# English tables. Pronunciations are ARPAbet symbols, stored as ids into the
# out-of-vocabulary model's phoneme vocabulary.
OOV_PHONEMES = ("<pad> <unk> <s> </s> AA0 AA1 AA2 AE0 AE1 AE2 AH0 AH1 AH2 AO0 AO1 AO2 AW0 AW1 AW2 "
                "AY0 AY1 AY2 B CH D DH EH0 EH1 EH2 ER0 ER1 ER2 EY0 EY1 EY2 F G HH IH0 IH1 IH2 IY0 "
                "IY1 IY2 JH K L M N NG OW0 OW1 OW2 OY0 OY1 OY2 P R S SH T TH UH0 UH1 UH2 UW UW0 "
                "UW1 UW2 V W Y Z ZH").split()
OOV_GRAPHEMES = ["<pad>", "<unk>", "</s>"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
OOV_TENSORS = [("enc_emb", [29, 256]), ("enc_w_ih", [768, 256]), ("enc_w_hh", [768, 256]),
               ("enc_b_ih", [768]), ("enc_b_hh", [768]), ("dec_emb", [74, 256]),
               ("dec_w_ih", [768, 256]), ("dec_w_hh", [768, 256]), ("dec_b_ih", [768]),
               ("dec_b_hh", [768]), ("fc_w", [74, 256]), ("fc_b", [74])]
UNICODE_MAP = [(0xE9, "e"), (0xF1, "n"), (0x2122, "trademark")]
PRONUNCIATIONS = {
    "a": ["EY1"], "i": ["AY1"], "n": ["EH1 N"], "s": ["EH1 S"], "cat": ["K AE1 T"],
    "hello": ["HH AH0 L OW1", "HH EH0 L OW1"], "plan": ["P L AE1 N"], "world": ["W ER1 L D"],
    "the": ["DH AH0"], "dog": ["D AO1 G"],
}
USER_DICTIONARY = {"nasa": ["N AE1 S AH0"]}
EXTRA_DICTIONARY = {"sonaric": ["S OW0 N AE1 R IH0 K"]}
HOMOGRAPHS = [("bass", "B EY1 S", "B AE1 S", "NN", 1), ("close", "K L OW1 Z", "K L OW1 S", "ADJ", 2),
              ("lead", "L IY1 D", "L EH1 D", "RB", 2), ("live", "L IH1 V", "L AY1 V", "V", 1),
              ("read", "R IY1 D", "R EH1 D", "VBD", 2)]
RULE_WORDS_1 = ["i", "we", "you"]
RULE_WORDS_2 = ["a", "the"]
CMU = {"a": ["AH0"], "buzz": ["B AH1 Z"], "cat": ["K AE1 T"], "cats": ["K AE1 T S"],
       "dog": ["D AO1 G"], "jump": ["JH AH1 M P"], "jumped": ["JH AH1 M P T"],
       "o'clock": ["AH0 K L AA1 K"], "walk": ["W AO1 K"], "want": ["W AA1 N T"],
       "we": ["W IY1"], "x-ray": ["EH1 K S R EY2"]}
TEXT_NORMALIZATION = [(1, "dr", "doctor"), (1, "e.g", "for example"), (2, "NASA", "N A S A"),
                      (2, "km", "kilometer"), (3, "iOS", "eye o s")]


def u16(n):
    return struct.pack("<H", n)


def u32(n):
    return struct.pack("<I", n)


def pronunciation(symbols):
    ids = [OOV_PHONEMES.index(p) if isinstance(p, str) else p for p in symbols]
    return u16(len(ids)) + b"".join(u16(i) for i in ids)


def dictionary(table):
    return u32(len(table)) + b"".join(
        text(word) + u16(len(table[word])) + b"".join(pronunciation(p.split()) for p in table[word])
        for word in sorted(table))


def oov_section(seed=63):
    rng = random.Random(seed)
    out = u32(len(OOV_GRAPHEMES)) + b"".join(text(g) for g in OOV_GRAPHEMES)
    out += u32(len(OOV_PHONEMES)) + b"".join(text(p) for p in OOV_PHONEMES)
    out += u32(len(OOV_TENSORS))
    for name, shape in OOV_TENSORS:
        count = 1
        for d in shape:
            count *= d
        out += text(name) + u32(len(shape)) + b"".join(u32(d) for d in shape)
        out += struct.pack("<Q", count)
        # Recurrent matrices small enough that the state does not amplify
        # rounding differences between renderings; the rest wider, so that
        # the best logit stands clear of the next.
        scale = {"w_ih": 0.3, "w_hh": 0.1}.get(name[4:], 0.5) if name[:4] in ("enc_", "dec_") else 0.5
        values = [rng.uniform(-scale, scale) for _ in range(count)]
        if name == "fc_b":
            values[3] += 4.0  # "</s>" wins after a few steps for some words
        out += struct.pack("<%df" % count, *values)
    return out


# Built once per run: the model's weights and the malformed sections.
_OOV_CACHE = {}


FESTIVAL_CMU = "/usr/share/festival/dicts/cmu/cmudict-0.4.out"
# Festival's CMU phones that ARPAbet writes otherwise.
FESTIVAL_PHONES = {"ax": "ah", "axr": "er"}
VOWELS = {"aa", "ae", "ah", "ao", "aw", "ay", "eh", "er", "ey", "ih", "iy", "ow", "oy", "uh", "uw"}


@functools.lru_cache(maxsize=None)
def festival_cmu():
    """festlex-cmu's syllabified lexicon as ARPAbet with stress digits."""
    table = {}
    with open(FESTIVAL_CMU, encoding="latin-1") as f:
        for line in f:
            if not line.startswith('("'):
                continue
            word = line[2:line.index('"', 2)]
            if not word or any(not ("a" <= c <= "z" or c in "'-") for c in word):
                continue
            phones = []
            body = line[line.index("(((") + 1:]
            for syllable in body.split("((")[1:]:
                inner, _, rest = syllable.partition(")")
                stress = rest.strip().split(")")[0].strip()
                for phone in inner.split():
                    phone = FESTIVAL_PHONES.get(phone, phone)
                    phones.append(phone.upper() + (stress if phone in VOWELS else ""))
            if phones and all(p in OOV_PHONEMES for p in phones):
                entry = table.setdefault(word, [])
                if len(entry) < 32 and " ".join(phones) not in entry:
                    entry.append(" ".join(phones))
    return table


def english_sections(realistic=False):
    if "oov" not in _OOV_CACHE:
        _OOV_CACHE["oov"] = oov_section()
    homographs = u32(len(HOMOGRAPHS))
    for word, first, second, tag, choice in HOMOGRAPHS:
        homographs += text(word) + pronunciation(first.split()) + pronunciation(second.split())
        homographs += text(tag) + bytes([choice])
    rules = b"".join(u32(len(words)) + b"".join(text(w) for w in words)
                     for words in (RULE_WORDS_1, RULE_WORDS_2))
    return {
        0x20001: text("g2p-en 2.1.0") + text("english_g2p.resources/v1"),
        0x20002: u32(len(UNICODE_MAP)) + b"".join(u32(c) + text(r) for c, r in UNICODE_MAP),
        0x20003: dictionary(PRONUNCIATIONS),
        0x20004: homographs,
        0x20005: rules,
        0x20006: dictionary(festival_cmu() if realistic else CMU),
        0x20007: _OOV_CACHE["oov"],
        0x20008: dictionary(USER_DICTIONARY),
        0x20009: dictionary(EXTRA_DICTIONARY),
        0x2000a: u32(len(TEXT_NORMALIZATION)) + b"".join(
            bytes([k]) + text(key) + text(r) for k, key, r in TEXT_NORMALIZATION),
    }


def tensor(name, shape, count=None, values=None):
    product = 1
    for d in shape:
        product *= d
    count = product if count is None else count
    values = count if values is None else values
    return (text(name) + u32(len(shape)) + b"".join(u32(d) for d in shape) +
            struct.pack("<Q", count) + b"\0" * (4 * values))


def oov_prefix():
    return (u32(len(OOV_GRAPHEMES)) + b"".join(text(g) for g in OOV_GRAPHEMES) +
            u32(len(OOV_PHONEMES)) + b"".join(text(p) for p in OOV_PHONEMES))


# One malformed English section per failure the loader words: name ->
# (section id, bytes). Names are those of the tests' table.
def english_variants():
    s = english_sections()
    cmu_bad_id = u32(1) + text("cat") + u16(2) + pronunciation(["K"]) + pronunciation([3])
    phonemes_bad = list(OOV_PHONEMES)
    phonemes_bad[10] = "AH"
    return {
        "manifest": (0x20001, text("g2p-en 2.1.0") + text("english_g2p.resources/v2")),
        "manifest trailing": (0x20001, s[0x20001] + b"\0"),
        "unicode count": (0x20002, u32(4097)),
        "unicode below 128": (0x20002, u32(1) + u32(127) + text("x")),
        "unicode unsorted": (0x20002, u32(2) + u32(300) + text("a") + u32(300) + text("b")),
        "unicode replacement": (0x20002, u32(1) + u32(300) + text("a b")),
        "unicode trailing": (0x20002, s[0x20002] + b"\0"),
        "dictionary count": (0x20003, u32(500001)),
        "dictionary entry": (0x20003, u32(1) + text("cat") + u16(33)),
        "dictionary zero pronunciations": (0x20003, u32(1) + text("cat") + u16(0)),
        "dictionary sequence": (0x20003, u32(1) + text("cat") + u16(1) + u16(0)),
        "dictionary sequence too long": (0x20003, u32(1) + text("cat") + u16(1) + u16(129)),
        "dictionary unsorted": (0x20003, u32(2) + text("abc") + u16(1) + pronunciation(["K"]) +
                                text("ab") + u16(1) + pronunciation(["K"])),
        "dictionary word": (0x20003, u32(1) + text("Cat") + u16(1) + pronunciation(["K"])),
        "dictionary trailing": (0x20003, s[0x20003] + b"\0"),
        "user dictionary unsorted": (0x20008, u32(2) + text("b") + u16(1) + pronunciation(["K"]) +
                                     text("a") + u16(1) + pronunciation(["K"])),
        "homograph count": (0x20004, u32(10001)),
        "homograph choice": (0x20004, u32(1) + text("live") + pronunciation(["L"]) +
                             pronunciation(["L"]) + text("V") + bytes([0])),
        "homograph trailing": (0x20004, s[0x20004] + b"\0"),
        "rule count": (0x20005, u32(10001)),
        "rule word": (0x20005, u32(1) + text("B") + u32(0)),
        "rule trailing": (0x20005, s[0x20005] + b"\0"),
        "cmu count": (0x20006, u32(500001)),
        "cmu entry": (0x20006, u32(2) + text("cat") + u16(1) + pronunciation(["K"]) + text("cat") +
                      u16(1) + pronunciation(["K"])),
        "cmu pronunciation": (0x20006, u32(1) + text("cat") + u16(1) + u16(0)),
        "cmu trailing": (0x20006, s[0x20006] + b"\0"),
        "cmu second pronunciation id 3": (0x20006, cmu_bad_id),
        "oov grapheme count": (0x20007, u32(257)),
        "oov graphemes truncated": (0x20007, u32(2) + text("<pad>")),
        "oov phoneme count": (0x20007, u32(0) + u32(257)),
        "oov phonemes truncated": (0x20007, u32(0) + u32(1)),
        "oov tensor count": (0x20007, u32(0) + u32(0) + u32(65)),
        "oov tensor rank": (0x20007, u32(0) + u32(0) + u32(1) + text("x") + u32(5)),
        "oov tensor dimension": (0x20007, u32(0) + u32(0) + u32(1) + text("x") + u32(1) + u32(0)),
        "oov tensor elements": (0x20007, u32(0) + u32(0) + u32(1) +
                                tensor("x", [2000, 1001], values=0)),
        "oov tensor data": (0x20007, u32(0) + u32(0) + u32(1) + tensor("x", [4], values=3)),
        "oov trailing": (0x20007, s[0x20007] + b"\0"),
        "oov vocabulary": (0x20007, u32(0) + u32(0) + u32(0)),
        "oov graphemes": (0x20007, s[0x20007].replace(text("q"), text("Q"), 1)),
        "oov phonemes": (0x20007, s[0x20007].replace(text("AH0"), text("AHX"), 1)),
        "oov shape": (0x20007, s[0x20007].replace(text("fc_b") + u32(1) + u32(74),
                                                  text("fc_c") + u32(1) + u32(74), 1)),
        "normalization count": (0x2000a, u32(4097)),
        "normalization kind": (0x2000a, u32(1) + bytes([4]) + text("a") + text("b")),
        "normalization replacement": (0x2000a, u32(1) + bytes([1]) + text("a") + text("b2")),
        "normalization unsorted": (0x2000a, u32(2) + bytes([3]) + text("a") + text("b") +
                                   bytes([2]) + text("a") + text("b")),
        "normalization trailing": (0x2000a, s[0x2000a] + b"\0"),
        "pronunciation id": (0x20003, u32(1) + text("cat") + u16(1) + pronunciation([74])),
        "homograph id": (0x20004, u32(1) + text("live") + pronunciation(["L"]) +
                         pronunciation([2]) + text("V") + bytes([1])),
    }


# Chinese tables.
CHARACTERS = [("一", ["yi1"]), ("不", ["bu4"]), ("个", ["ge4"]), ("中", ["zhong1", "zhong4"]),
              ("人", ["ren2"]), ("你", ["ni3"]), ("国", ["guo2"]), ("好", ["hao3", "hao4"]),
              ("行", ["xing2", "hang2"]), ("银", ["yin2"]), ("长", ["chang2", "zhang3"])]
PHRASES = [("中国", ["zhong1", "guo2"]), ("你好", ["ni3", "hao3"]), ("银行", ["yin2", "hang2"]),
           ("中国人", ["zhong1", "guo2", "ren2"])]
# word, frequency, tag
LEXICON = [("一", 300, "m"), ("一个", 200, "m"), ("不", 500, "d"), ("个", 100, "q"),
           ("中", 50, "f"), ("中国", 900, "ns"), ("中国人", 80, "n"), ("人", 700, "n"),
           ("你", 1000, "r"), ("你好", 500, "l"), ("国", 20, "n"), ("好", 800, "a"),
           ("行", 60, "v"), ("银行", 300, "n")]
HMM_START = [-0.26, -3.14e100 / 1e100, -3.0, -1.46]
HMM_TRANSITION = [-3.0, -0.51, -0.92, -3.0, -0.59, -3.0, -3.0, -0.81,
                  -3.0, -0.33, -1.26, -3.0, -0.72, -3.0, -3.0, -0.67]
HMM_EMISSIONS = [[("中", -5.0), ("你", -6.0)], [("国", -4.0), ("好", -5.5)],
                 [("国", -7.0)], [("一", -4.5), ("个", -5.0), ("人", -6.5)]]
# position, tag, start
POS_STATES = [(0, "n", -1.0), (1, "n", -9.0), (3, "n", -2.0), (3, "v", -2.5)]
POS_TRANSITIONS = [(0, 1, -0.1), (1, 0, -1.2), (2, 3, -1.5), (3, 2, -1.1)]
POS_EMISSIONS = [(0, "中", -3.0), (1, "国", -2.0), (2, "人", -4.0), (3, "行", -3.5)]
POS_CANDIDATES = [("中", [0]), ("人", [2]), ("国", [1]), ("行", [2, 3])]
NEUTRAL_TONE_WORDS = ["奶奶", "试试"]
KEEP_TONE_WORDS = ["所有", "蒙古"]
POLYPHONE_RULES = [("行", "n", "hang2"), ("长", "v", "zhang3")]
SEGMENTATION_EXCLUDES = ["的", "了"]


def f64(value):
    return struct.pack("<d", value)


def short(value):
    data = value.encode()
    return bytes([len(data)]) + data


# Words that give the tone-sandhi cases their cuts (added to LEXICON).
SANDHI_WORDS = [("怕", 300, "v"), ("看", 400, "v"), ("懂", 200, "v"), ("看不懂", 50, "v"),
                ("段", 100, "q"), ("天", 150, "q"), ("零", 100, "m"), ("月", 100, "m"),
                ("第一", 200, "m"), ("次", 150, "q"), ("奶奶", 100, "n"), ("试", 200, "v"),
                ("蒙古", 100, "ns"), ("蒙古包", 30, "n"), ("纸", 100, "n"), ("老虎", 100, "n"),
                ("纸老虎", 20, "n"), ("所有", 300, "b"), ("所有人", 50, "r"), ("喜欢", 300, "v"),
                ("我", 800, "r"), ("也", 400, "d"), ("好吧", 50, "y"), ("包", 50, "v")]


G2P_WORDS = [("好了", 500, "n"), ("了", 300, "ul"), ("解", 200, "v"), ("长", 100, "v"),
             ("安", 100, "a")]
G2P_CHARACTERS = [("了", ["le5", "liao3"]), ("解", ["jie3"]), ("安", ["an1"])]


UNIHAN_READINGS = "/usr/share/unicode/Unihan_Readings.txt.bz2"
TONE_MARKS = {"ā": "a1", "á": "a2", "ǎ": "a3", "à": "a4", "ē": "e1", "é": "e2", "ě": "e3",
              "è": "e4", "ī": "i1", "í": "i2", "ǐ": "i3", "ì": "i4", "ō": "o1", "ó": "o2",
              "ǒ": "o3", "ò": "o4", "ū": "u1", "ú": "u2", "ǔ": "u3", "ù": "u4", "ǖ": "v1",
              "ǘ": "v2", "ǚ": "v3", "ǜ": "v4", "ü": "v0", "ń": "n2", "ň": "n3", "ǹ": "n4",
              "ḿ": "m2", "ê": "e0", "ế": "e2", "ề": "e4"}


def numbered_reading(marked):
    """Unihan's tone-marked pinyin as letters and a tone digit (lǜ -> lv4)."""
    letters, tone = "", "5"
    for ch in marked:
        if ch in TONE_MARKS:
            letter, digit = TONE_MARKS[ch]
            letters += letter
            if digit != "0":
                tone = digit
        else:
            letters += ch
    if not letters or any(not "a" <= c <= "z" for c in letters):
        return None
    return letters + tone


def realistic_chinese_tables(seed=7):
    """Unihan's readings (41,420 characters) and generated phrase and lexicon
    tables of 300,000 entries each, for benchmarks."""
    import bz2
    rng = random.Random(seed)
    characters = []
    with bz2.open(UNIHAN_READINGS, "rt", encoding="utf-8") as f:
        for line in f:
            if "\tkMandarin\t" not in line:
                continue
            code, _, value = line.rstrip("\n").split("\t")
            readings = [r for r in (numbered_reading(v) for v in value.split()) if r]
            if readings:
                characters.append((chr(int(code[2:], 16)), readings[:32]))
    characters.sort(key=lambda e: ord(e[0]))
    common = [c for c in characters if 0x4E00 <= ord(c[0]) <= 0x9FA5]
    first = {c: r[0] for c, r in characters}
    phrases = {}
    while len(phrases) < 300000:
        word = "".join(rng.choice(common)[0] for _ in range(rng.randint(2, 4)))
        phrases[word] = [first[c] for c in word]
    tags = ["n", "v", "a", "d", "r", "m", "q", "p", "u", "ns"]
    lexicon = {c: (rng.randint(1, 5000), rng.choice(tags)) for c, _ in common}
    while len(lexicon) < 300000:
        word = "".join(rng.choice(common)[0] for _ in range(rng.randint(2, 4)))
        lexicon[word] = (rng.randint(1, 5000), rng.choice(tags))
    value = lambda: -rng.uniform(1.0, 15.0)
    hmm = dict(start=[value() for _ in range(4)], transition=[value() for _ in range(16)],
               emissions=[[(c, value()) for c, _ in common] for _ in range(4)])
    states = [(p, t, value()) for t in tags for p in range(4)]
    transitions = [(a, b, value()) for a in range(len(states)) for b in range(len(states))]
    emissions, candidates = [], []
    per_character = {}
    for c, _ in common:
        chosen = sorted(rng.sample(range(len(states)), 2))
        per_character[c] = chosen
    for y in range(len(states)):
        for c, _ in common:
            if y in per_character[c]:
                emissions.append((y, c, value()))
    candidates = [(c, per_character[c]) for c, _ in common]
    return dict(characters=characters, phrases=sorted(phrases.items(), key=lambda e: e[0].encode()),
                lexicon=[(w, f, t) for w, (f, t) in lexicon.items()], hmm=hmm, pos_states=states,
                pos_transitions=transitions, pos_emissions=emissions, pos_candidates=candidates)


def random_chinese_tables(seed):
    """Tables over six characters with random values and no ties, for the
    segmenters' comparison with brute force."""
    rng = random.Random(seed)
    alphabet = [chr(0x4E00 + i) for i in range(6)]
    words = {c for c in alphabet if rng.random() < 0.7}
    while len(words) < len([c for c in words if len(c) == 1]) + 12:
        words.add("".join(rng.choice(alphabet) for _ in range(rng.randint(2, 4))))
    frequencies = rng.sample(range(1, 1000000), len(words))
    lexicon = [(w, f, rng.choice(["n", "v", "a"])) for w, f in zip(sorted(words), frequencies)]
    value = lambda: -rng.uniform(0.1, 12.0)
    hmm = dict(start=[value() for _ in range(4)], transition=[value() for _ in range(16)],
               emissions=[[(c, value()) for c in alphabet] for _ in range(4)])
    states = [(rng.randint(0, 3), rng.choice(["n", "v", "a"]), value()) for _ in range(6)]
    transitions = [(a, b, value()) for a in range(6) for b in range(6)]
    # Every emission present: a missing one (-3.14e100) would swallow the
    # rest of a path's score and make ties.
    emissions = [(y, c, value()) for y in range(6) for c in alphabet]
    candidates = [(c, sorted(rng.sample(range(6), rng.randint(1, 6)))) for c in alphabet]
    return dict(characters=[(c, ["yi1"]) for c in alphabet], phrases=[], lexicon=lexicon,
                hmm=hmm, pos_states=states, pos_transitions=transitions, pos_emissions=emissions,
                pos_candidates=candidates)


def chinese_sections(tables=None):
    t = dict(characters=CHARACTERS, phrases=PHRASES, lexicon=LEXICON,
             hmm=dict(start=HMM_START, transition=HMM_TRANSITION, emissions=HMM_EMISSIONS),
             pos_states=POS_STATES, pos_transitions=POS_TRANSITIONS, pos_emissions=POS_EMISSIONS,
             pos_candidates=POS_CANDIDATES)
    t.update(tables or {})
    characters = u32(len(t["characters"])) + b"".join(
        u32(ord(c)) + bytes([len(r)]) + b"".join(short(x) for x in r) for c, r in t["characters"])
    # Pieces joined once: the realistic tables have 300,000 entries.
    pieces = [u32(len(t["phrases"]))]
    for text_, readings in sorted(t["phrases"], key=lambda e: e[0].encode()):
        data = text_.encode()
        pieces.append(u16(len(data)) + data + bytes([len(readings)]) +
                      b"".join(short(r) for r in readings))
    phrases = b"".join(pieces)
    words = sorted(t["lexicon"], key=lambda e: e[0].encode())
    pieces = [u32(len(words)) + struct.pack("<Q", sum(f for _, f, _ in words) + 10),
              bytes([max(len(w) for w, _, _ in words), 0, 0, 0])]
    for word, frequency, _ in words:
        data = word.encode()
        pieces.append(u16(len(data)) + bytes([len(word), 0]) + u32(frequency) + data)
    lexicon = b"".join(pieces)
    hmm = b"".join(f64(v) for v in t["hmm"]["start"]) + b"".join(f64(v) for v in t["hmm"]["transition"])
    hmm += b"".join(u32(len(emissions)) + b"".join(u32(ord(c)) + f64(v) for c, v in emissions)
                    for emissions in t["hmm"]["emissions"])
    pos = u32(len(words)) + b"".join(short(tag) for _, _, tag in words)
    pos += u16(len(t["pos_states"])) + b"".join(bytes([p, len(tag)]) + f64(v) + tag.encode()
                                                for p, tag, v in t["pos_states"])
    pos += u32(len(t["pos_transitions"])) + b"".join(u16(a) + u16(b) + f64(v)
                                                     for a, b, v in t["pos_transitions"])
    pos += u32(len(t["pos_emissions"])) + b"".join(u16(a) + u32(ord(c)) + f64(v)
                                                   for a, c, v in t["pos_emissions"])
    pos += u32(len(t["pos_candidates"])) + b"".join(
        u32(ord(c)) + u16(len(k)) + b"".join(u16(x) for x in k) for c, k in t["pos_candidates"])
    sandhi = b""
    for words_ in (t.get("neutral", NEUTRAL_TONE_WORDS), t.get("keep", KEEP_TONE_WORDS)):
        sandhi += u32(len(words_)) + b"".join(u16(len(w.encode())) + w.encode()
                                              for w in sorted(words_, key=str.encode))
    polyphone = u32(len(POLYPHONE_RULES)) + b"".join(short(a) + short(b) + short(c)
                                                     for a, b, c in POLYPHONE_RULES)
    polyphone += u32(len(SEGMENTATION_EXCLUDES)) + b"".join(
        short(w) for w in sorted(SEGMENTATION_EXCLUDES, key=str.encode))
    return {
        0x10001: text("pypinyin-json+jieba") + text("chinese_g2p.resources/v1"),
        0x10002: characters, 0x10003: phrases, 0x10004: lexicon, 0x10005: hmm, 0x10006: pos,
        0x10007: sandhi, 0x10008: polyphone,
    }


def chinese_variants():
    s = chinese_sections()
    nan = f64(float("nan"))
    lexicon_header = lambda count, total, longest, pad=b"\0\0\0": (
        u32(count) + struct.pack("<Q", total) + bytes([longest]) + pad)
    entry = lambda word, chars, frequency, zero=0: (
        u16(len(word.encode())) + bytes([chars, zero]) + u32(frequency) + word.encode())
    one_word = lambda: lexicon_header(1, 10, 1) + entry("人", 1, 5)
    hmm_head = b"".join(f64(v) for v in HMM_START) + b"".join(f64(v) for v in HMM_TRANSITION)
    good_emissions = b"".join(u32(1) + u32(ord("人")) + f64(-1.0) for _ in range(3))
    pos_tags = u32(len(LEXICON)) + b"".join(short(tag) for _, _, tag in
                                           sorted(LEXICON, key=lambda e: e[0].encode()))
    state = bytes([0, 1]) + f64(-1.0) + b"n"
    states = u16(2) + state + state
    character = lambda c, readings: u32(ord(c)) + bytes([len(readings)]) + b"".join(short(r) for r in readings)
    phrase = lambda t_, readings: (u16(len(t_.encode())) + t_.encode() + bytes([len(readings)]) +
                                   b"".join(short(r) for r in readings))
    return {
        "manifest": (0x10001, text("pypinyin-json+jieba") + text("v2")),
        "characters count": (0x10002, u32(0)),
        "characters 33 readings": (0x10002, u32(1) + character("人", ["ren2"] * 33)),
        "characters surrogate": (0x10002, u32(1) + u32(0xD800) + bytes([1]) + short("ren2")),
        "characters unsorted": (0x10002, u32(2) + character("人", ["ren2"]) + character("一", ["yi1"])),
        "reading without tone": (0x10002, u32(1) + character("人", ["ren"])),
        "reading tone 6": (0x10002, u32(1) + character("人", ["ren6"])),
        "reading upper case": (0x10002, u32(1) + character("人", ["Ren2"])),
        "characters trailing": (0x10002, s[0x10002] + b"\0"),
        "phrases count": (0x10003, u32(1000001)),
        "phrases unsorted": (0x10003, u32(2) + phrase("你好", ["ni3", "hao3"]) + phrase("中国", ["zhong1", "guo2"])),
        "phrases twice": (0x10003, u32(2) + phrase("你好", ["ni3", "hao3"]) + phrase("你好", ["ni3", "hao3"])),
        "phrase count mismatch": (0x10003, u32(1) + phrase("你好", ["ni3"])),
        "phrase reading": (0x10003, u32(1) + phrase("你好", ["ni3", "HAO3"])),
        "phrases trailing": (0x10003, s[0x10003] + b"\0"),
        "lexicon header": (0x10004, lexicon_header(1, 10, 1, b"\0\1\0") + entry("人", 1, 5)),
        "lexicon entry": (0x10004, lexicon_header(1, 10, 1) + entry("人", 1, 0)),
        "lexicon unsorted": (0x10004, lexicon_header(2, 10, 1) + entry("人", 1, 1) + entry("一", 1, 1)),
        "lexicon word": (0x10004, lexicon_header(1, 10, 1) + entry("人", 2, 5)),
        "lexicon total below sum": (0x10004, lexicon_header(1, 4, 1) + entry("人", 1, 5)),
        "lexicon longest too large": (0x10004, lexicon_header(1, 10, 2) + entry("人", 1, 5)),
        "hmm start": (0x10005, nan),
        "hmm transition": (0x10005, b"".join(f64(v) for v in HMM_START) + f64(float("inf"))),
        "hmm emission count": (0x10005, hmm_head + u32(0)),
        "hmm emission": (0x10005, hmm_head + u32(2) + u32(ord("人")) + f64(-1.0) + u32(ord("一")) + f64(-1.0)),
        "hmm trailing": (0x10005, hmm_head + good_emissions + u32(1) + u32(ord("人")) + f64(-1.0) + b"\0"),
        "pos tag count": (0x10006, u32(1)),
        "pos tag": (0x10006, u32(len(LEXICON)) + short("N")),
        "pos state count": (0x10006, pos_tags + u16(0)),
        "pos state": (0x10006, pos_tags + u16(1) + bytes([4, 1]) + f64(-1.0) + b"n"),
        "pos transition": (0x10006, pos_tags + states + u32(1) + u16(0) + u16(2) + f64(-1.0)),
        "pos transitions unsorted": (0x10006, pos_tags + states + u32(2) + u16(1) + u16(0) + f64(-1.0) +
                                     u16(0) + u16(1) + f64(-1.0)),
        "pos transitions count": (0x10006, pos_tags + states + u32(1000001)),
        "pos emissions count": (0x10006, pos_tags + states + u32(0) + u32(1000001)),
        "pos emission": (0x10006, pos_tags + states + u32(0) + u32(1) + u16(5) + u32(ord("人")) + f64(-1.0)),
        "pos characters count": (0x10006, pos_tags + states + u32(0) + u32(0) + u32(200001)),
        "pos character": (0x10006, pos_tags + states + u32(0) + u32(0) + u32(1) + u32(ord("人")) + u16(0)),
        "pos candidate": (0x10006, pos_tags + states + u32(0) + u32(0) + u32(1) + u32(ord("人")) +
                          u16(2) + u16(1) + u16(1)),
        "pos trailing": (0x10006, s[0x10006] + b"\0"),
        "sandhi count": (0x10007, u32(0)),
        "sandhi word": (0x10007, u32(2) + u16(3) + "奶".encode() + u16(3) + "奶".encode()),
        "sandhi utf-8": (0x10007, u32(1) + u16(2) + b"\xff\xfe"),
        "sandhi trailing": (0x10007, s[0x10007] + b"\0"),
        "polyphone count": (0x10008, u32(4097)),
        "polyphone field": (0x10008, u32(1) + short("行") + b"\0"),
        "exclude count": (0x10008, u32(0) + u32(4097)),
        "exclude entry": (0x10008, u32(0) + u32(2) + short("的") + short("的")),
    }


def default_sections():
    sections = {}
    for number in REQUIRED + OPTIONAL:
        sections[number] = struct.pack("<I", number) * 3
    sections[0x1] = text("sonaric-common-resources") + text("common_resources.pack/v1")
    return sections


def image(recipe):
    sections = default_sections()
    if "chinese" in recipe:
        tables = None
        if recipe["chinese"] == "random":
            tables = random_chinese_tables(recipe["seed"])
        elif recipe["chinese"] == "realistic":
            tables = realistic_chinese_tables()
        elif recipe["chinese"] == "sandhi":
            # 我, 也 and 好 as single-character words of their own (S states).
            candidates = POS_CANDIDATES + [("我", [3]), ("也", [2]), ("好", [3])]
            # ... in the plain cut too: single words (S) in the four-state model.
            emissions = [list(e) for e in HMM_EMISSIONS]
            emissions[3] = sorted(emissions[3] + [("我", -1.0), ("也", -1.0), ("好", -1.0)],
                                  key=lambda e: ord(e[0]))
            # And what the converter's cases read: a zero initial (安), a reading
            # by tag (长), and 了 whose phrase 了解 Jieba's cut 好了/解 splits.
            tables = dict(lexicon=LEXICON + SANDHI_WORDS + G2P_WORDS,
                          keep=KEEP_TONE_WORDS + ["好吧"],
                          characters=sorted(CHARACTERS + G2P_CHARACTERS +
                                            [tuple(c) for c in recipe.get("characters", [])],
                                            key=lambda e: ord(e[0])),
                          phrases=PHRASES + [("了解", ["liao3", "jie3"])],
                          pos_candidates=sorted(candidates, key=lambda e: ord(e[0])),
                          hmm=dict(start=HMM_START, transition=HMM_TRANSITION, emissions=emissions))
        if "words" in recipe:
            # Lexicon words [word, frequency, tag] added, or replacing those
            # of the same text.
            extra = {w: (w, f, tag) for w, f, tag in recipe["words"]}
            base = (tables or {}).get("lexicon", LEXICON)
            tables = dict(tables or {})
            tables["lexicon"] = [extra.pop(e[0], e) for e in base] + list(extra.values())
        sections.update(chinese_sections(tables))
        if recipe["chinese"] not in ("valid", "random", "sandhi", "realistic"):
            number, data = chinese_variants()[recipe["chinese"]]
            sections[number] = data
    if "english" in recipe:
        sections.update(english_sections(recipe.get("realistic", False)))
        if recipe["english"] != "valid":
            if "variants" not in _OOV_CACHE:
                _OOV_CACHE["variants"] = english_variants()
            number, data = _OOV_CACHE["variants"][recipe["english"]]
            sections[number] = data
            # The loader stops at the first bad section: one before the
            # model needs no real weights (they make 3 MB an image).
            if number < 0x20007 and "id" not in recipe["english"]:
                sections[0x20007] = b"filler"
    for key, value in recipe.get("sections", {}).items():
        sections[int(key, 0)] = bytes.fromhex(value)
    for number in recipe.get("drop", []):
        sections.pop(number, None)
    ids = list(sections)
    header = recipe.get("header", {})
    count = len(ids)
    offset = 32 + 32 * count
    directory = b""
    for index, number in enumerate(ids):
        entry = recipe.get("entries", {}).get(str(index), {})
        size = len(sections[number])
        directory += struct.pack("<IIQQII", entry.get("id", number), entry.get("entry_version", 1),
                                 offset + entry.get("offset_delta", 0), entry.get("size", size),
                                 entry.get("ignored", 0), entry.get("reserved", 0))
        offset += size
    body = directory + b"".join(sections[number] for number in ids)
    total = 32 + len(body)
    head = struct.pack("<8sIIQII", header.get("magic", "COMNRES1").encode(),
                       header.get("version", 1), header.get("header_size", 32),
                       total + header.get("total_size_delta", 0),
                       header.get("section_count", count), header.get("entry_size", 32))
    return head + body + b"\0" * recipe.get("extra_bytes", 0)


def archive(recipe, data):
    out = io.BytesIO()
    method = zipfile.ZIP_DEFLATED if recipe.get("compress", True) else zipfile.ZIP_STORED
    with zipfile.ZipFile(out, "w", method) as zf:
        for index in range(recipe.get("folders", 0)):
            zf.writestr(zipfile.ZipInfo("folder%d/" % index), b"")
        for name in recipe.get("files", ["pack.bin"]):
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            zf.writestr(info, data)
    raw = bytearray(out.getvalue())
    if recipe.get("encrypted"):
        # Set bit 0 of the general-purpose flags of every header.
        for signature, flag_at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
            start = raw.find(signature)
            while start >= 0:
                raw[start + flag_at] |= 1
                start = raw.find(signature, start + 4)
    return bytes(raw)


def write(key_seed, nonce_seed, out, recipe):
    if recipe.get("raw"):
        with open(out, "wb") as f:
            f.write(image(recipe))
        return
    plain = archive(recipe, image(recipe))
    if recipe.get("wrapper", True):
        plain = b"P" * 32 + plain + b"T" * 73
    key = hashlib.sha256(key_seed).digest()
    nonce = hashlib.sha256(nonce_seed).digest()[:12]
    sealed = bytearray(AESGCM(key).encrypt(nonce, plain, None))
    if "flip" in recipe:
        sealed[recipe["flip"]] ^= 0x01
    with open(out, "wb") as f:
        f.write(sealed)


def main():
    key_seed, nonce_seed = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
    for out, recipe in json.loads(sys.stdin.read()):
        write(key_seed, nonce_seed, out, recipe)


if __name__ == "__main__":
    main()
