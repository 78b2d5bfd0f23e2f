#!/usr/bin/python3
"""Model folders, sign.dat files and archives for tests, made with a
publisher key created at test time.

  model_assets.py key KEY_PEM
      Makes a P-256 key (openssl ecparam -name prime256v1 -genkey) into
      KEY_PEM and prints its public point (65 bytes, uncompressed) in hex.
  model_assets.py sign KEY_PEM FOLDER VERSION [options]
      Writes FOLDER/sign.dat listing every file below FOLDER (sorted, "/"
      separated, sign.dat and *.zip left out) with its MD5, signed over the
      SHA-1 of names, raw digests and version. Options:
        --digest-hex        list the digests as 32 hexadecimal characters
        --no-files          leave out every file entry (fields 1 and 3 only)
        --written-version V write V as the version, signed over VERSION
        --sig-extra-byte    append one byte after the DER signature
        --name NAME         list NAME too (repeatable), with the MD5 of nothing
  model_assets.py zip FOLDER ZIP [--entry NAME=TEXT]... [--link NAME=TARGET]...
      Zips the files below FOLDER, then the extra entries: files with the
      given raw names (absolute, "..") and symbolic links.
  model_assets.py big FOLDER MEBIBYTES
      Writes FOLDER/model.bin of pseudo-random bytes (benchmarks).
"""
import hashlib
import os
import random
import subprocess
import sys
import zipfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, payload):
    """A length-delimited field (wire type 2)."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def load_key(path):
    with open(path, 'rb') as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def cmd_key(argv):
    path = argv[0]
    subprocess.run(['openssl', 'ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    point = load_key(path).public_key().public_bytes(
        serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    print(point.hex())


def listed_files(folder):
    names = []
    for base, _, files in os.walk(folder):
        for name in files:
            rel = os.path.relpath(os.path.join(base, name), folder).replace(os.sep, '/')
            if rel != 'sign.dat' and not rel.endswith('.zip'):
                names.append(rel)
    return sorted(names)


def md5_of(path):
    digest = hashlib.md5()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            digest.update(block)
    return digest.digest()


def cmd_sign(argv):
    key_path, folder, version = argv[:3]
    options = argv[3:]
    digest_hex = '--digest-hex' in options
    no_files = '--no-files' in options
    extra_byte = '--sig-extra-byte' in options
    written_version = version
    extra_names = []
    for i, option in enumerate(options):
        if option == '--written-version':
            written_version = options[i + 1]
        elif option == '--name':
            extra_names.append(options[i + 1])
    entries = []
    for name in listed_files(folder):
        digest = md5_of(os.path.join(folder, name))
        entries.append((name.encode(), digest.hex().encode() if digest_hex else digest))
    for name in extra_names:
        entries.append((name.encode(), hashlib.md5(b'').digest()))
    signed = hashlib.sha1()
    for name, digest in ([] if no_files else entries):
        signed.update(name + digest)
    signed.update(version.encode())
    signature = load_key(key_path).sign(signed.digest(),
                                        ec.ECDSA(utils.Prehashed(hashes.SHA1())))
    if extra_byte:
        signature += b'\x00'
    message = field(1, signature)
    if not no_files:
        for name, digest in entries:
            message += field(2, field(1, name) + field(2, digest))
    message += field(3, written_version.encode())
    with open(os.path.join(folder, 'sign.dat'), 'wb') as f:
        f.write(message)


def cmd_zip(argv):
    folder, zip_path = argv[:2]
    options = argv[2:]
    os.makedirs(os.path.dirname(os.path.abspath(zip_path)), exist_ok=True)
    with zipfile.ZipFile(zip_path, 'w', zipfile.ZIP_DEFLATED) as archive:
        for base, _, files in os.walk(folder):
            for name in sorted(files):
                full = os.path.join(base, name)
                archive.write(full, os.path.relpath(full, folder))
        for i in range(0, len(options), 2):
            kind, spec = options[i], options[i + 1]
            name, value = spec.split('=', 1)
            info = zipfile.ZipInfo(name)
            if kind == '--link':
                info.create_system = 3
                info.external_attr = (0o120777 << 16)
            archive.writestr(info, value)


def cmd_big(argv):
    folder, mebibytes = argv[0], int(argv[1])
    rng = random.Random(1)
    with open(os.path.join(folder, 'model.bin'), 'wb') as f:
        for _ in range(mebibytes):
            f.write(rng.randbytes(1 << 20))


def main():
    commands = {'key': cmd_key, 'sign': cmd_sign, 'zip': cmd_zip, 'big': cmd_big}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    commands[sys.argv[1]](sys.argv[2:])


if __name__ == '__main__':
    main()
