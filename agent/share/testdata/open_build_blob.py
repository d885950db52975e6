#!/usr/bin/python3 -I
"""Opens a shared-build blob with Python's own AES-GCM, as a reader independent of ours.

Usage: open_build_blob.py KEY_HEX BLOB_FILE OUT_FILE
Writes the plaintext to OUT_FILE and prints the number of chunks; exits 1 with a message
when the blob does not open.
"""
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CHUNK = (1 << 20) + 16


def main():
    key = bytes.fromhex(sys.argv[1])
    blob = open(sys.argv[2], 'rb').read()
    if blob[:4] != b'VNTB' or blob[4:5] != b'\x01' or len(blob) < 9:
        sys.exit('bad header')
    prefix, rest = blob[5:9], blob[9:]
    aead = AESGCM(key)
    out, index, pos = [], 0, 0
    while True:
        chunk = rest[pos:pos + CHUNK]
        pos += len(chunk)
        last = pos == len(rest)
        try:
            out.append(aead.decrypt(prefix + index.to_bytes(8, 'big'), chunk, b'\x01' if last else b'\x00'))
        except InvalidTag:
            sys.exit('chunk %d does not open' % index)
        index += 1
        if last:
            break
    open(sys.argv[3], 'wb').write(b''.join(out))
    print(index)


main()
