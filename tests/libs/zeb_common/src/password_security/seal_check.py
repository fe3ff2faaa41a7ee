# Independent reference for the stored-secret forms, using python3-nacl.
#   seal KEYSRC_HEX PLAIN_HEX NONCE_HEX   -> "00" + base64(0x01 || nonce || secretbox)
#   legacy KEYSRC_HEX PLAIN_HEX           -> "00" + base64(secretbox with a zero nonce)
#   open KEYSRC_HEX TEXT                   -> hex of the plain bytes, or "FAIL"
#   hashform KEYSRC_HEX PASSWORD SALT NONCE_HEX -> "01" + base64(seal("00" + base64(sha256)))
# KEYSRC is the machine UID (or public key): its first 32 bytes, zero-padded.
import base64
import hashlib
import sys

import nacl.exceptions
import nacl.secret


def key_of(src_hex):
    src = bytes.fromhex(src_hex)
    return (src + bytes(32))[:32]


def seal(key, plain, nonce):
    box = nacl.secret.SecretBox(key)
    return b"\x01" + nonce + box.encrypt(plain, nonce).ciphertext


def main(argv):
    cmd = argv[1]
    key = key_of(argv[2])
    if cmd == "seal":
        sealed = seal(key, bytes.fromhex(argv[3]), bytes.fromhex(argv[4]))
        print("00" + base64.b64encode(sealed).decode())
    elif cmd == "legacy":
        box = nacl.secret.SecretBox(key)
        print("00" + base64.b64encode(box.encrypt(bytes.fromhex(argv[3]), bytes(24)).ciphertext).decode())
    elif cmd == "open":
        text = argv[3]
        data = base64.b64decode(text[2:], validate=True)
        box = nacl.secret.SecretBox(key)
        try:
            if len(data) >= 41 and data[0] == 1:
                print(box.decrypt(data[25:], data[1:25]).hex())
            else:
                print(box.decrypt(data, bytes(24)).hex())
        except nacl.exceptions.CryptoError:
            print("FAIL")
    elif cmd == "hashform":
        digest = hashlib.sha256(argv[3].encode() + argv[4].encode()).digest()
        inner = b"00" + base64.b64encode(digest)
        print("01" + base64.b64encode(seal(key, inner, bytes.fromhex(argv[5]))).decode())
    else:
        raise SystemExit("unknown command " + cmd)


main(sys.argv)
