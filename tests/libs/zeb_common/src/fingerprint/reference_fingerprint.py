#!/usr/bin/python3
"""Independent reference for the device fingerprint, for the tests.

Reads lines "KEY_HEX DATA_HEX" (DATA_HEX may be "-" for empty data) and
prints the fingerprint of each as hex: SHA-512 of all but the last 32 bytes,
then the AES-128-ECB encryption of the tail laid out in two zero-filled blocks.
"""
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def fingerprint(key: bytes, data: bytes) -> bytes:
    cut = max(len(data) - 32, 0)
    head, tail = data[:cut], data[cut:]
    out = hashlib.sha512(head).digest()
    if not tail:
        return out
    if len(tail) > 16:
        first = tail[: len(tail) - 16].ljust(16, b"\0")
        second = tail[-16:]
    else:
        first = tail.ljust(16, b"\0")
        second = bytes(16)
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return out + enc.update(first + second) + enc.finalize()


for line in sys.stdin:
    key_hex, data_hex = line.split()
    data = b"" if data_hex == "-" else bytes.fromhex(data_hex)
    print(fingerprint(bytes.fromhex(key_hex), data).hex())
