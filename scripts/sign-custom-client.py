#!/usr/bin/python3
"""Signs a custom-client payload for a bundle's Resources/custom.txt.

usage: sign-custom-client.py SECRET_KEY_FILE < payload.json > custom.txt

SECRET_KEY_FILE holds the standard base64 of the 32-byte Ed25519 seed whose
public half the build carries (QUILLMAR_CUSTOM_CLIENT_PUBLIC_KEY). The payload
is written as given: one UTF-8 JSON object. Needs python3-nacl.
"""
import base64
import json
import sys

import nacl.signing


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        seed = base64.b64decode(f.read().strip(), validate=True)
    if len(seed) != 32:
        print("the secret key file must hold 32 bytes in base64", file=sys.stderr)
        return 1
    payload = sys.stdin.buffer.read()
    if not isinstance(json.loads(payload.decode("utf-8")), dict):
        print("the payload must be one JSON object", file=sys.stderr)
        return 1
    signed = nacl.signing.SigningKey(seed).sign(payload)
    sys.stdout.write(base64.b64encode(bytes(signed)).decode("ascii") + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
