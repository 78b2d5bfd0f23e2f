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

Section contents other than the pack manifest are filler bytes here.
"""
import hashlib
import io
import json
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


def default_sections():
    sections = {}
    for number in REQUIRED + OPTIONAL:
        sections[number] = struct.pack("<I", number) * 3
    sections[0x1] = text("sonaric-common-resources") + text("common_resources.pack/v1")
    return sections


def image(recipe):
    sections = default_sections()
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
