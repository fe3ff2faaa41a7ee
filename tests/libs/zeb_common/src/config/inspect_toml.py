# Independent reading of a settings file: parses it with tomllib and opens
# every "00" sealed text with the key cut from the machine-id file (nacl).
#   inspect_toml.py FILE MACHINE_ID_FILE [PASSWORD]
#     -> JSON {"keys": [...], "data": {...}, "opened": {...}, "password_matches": bool}
# With PASSWORD, the "01" form of "password" is opened and compared with
# "00" + base64(sha256(PASSWORD + salt)).
import base64
import binascii
import json
import sys
import tomllib

import nacl.exceptions
import nacl.secret


def open_text(key, text, prefix="00"):
    if not text.startswith(prefix) or len(text) <= 2:
        return None
    try:
        data = base64.b64decode(text[2:], validate=True)
    except binascii.Error:
        return None
    box = nacl.secret.SecretBox(key)
    attempts = []
    if len(data) >= 41 and data[0] == 1:
        attempts.append((data[25:], data[1:25]))
    attempts.append((data, bytes(24)))
    for sealed, nonce in attempts:
        try:
            return box.decrypt(sealed, nonce).decode("utf-8", "replace")
        except nacl.exceptions.CryptoError:
            pass
    return None


def main():
    with open(sys.argv[1], "rb") as f:
        data = tomllib.load(f)
    with open(sys.argv[2], "rb") as f:
        key = (f.read().strip() + bytes(32))[:32]
    opened = {}
    for name, value in data.items():
        if isinstance(value, str) and open_text(key, value) is not None:
            opened[name] = open_text(key, value)
    socks = data.get("socks")
    if isinstance(socks, dict) and isinstance(socks.get("password"), str):
        value = open_text(key, socks["password"])
        if value is not None:
            opened["socks.password"] = value
    result = {"keys": list(data.keys()), "data": data, "opened": opened}
    if len(sys.argv) > 3:
        import hashlib
        digest = hashlib.sha256(sys.argv[3].encode() + data.get("salt", "").encode()).digest()
        inner = open_text(key, data.get("password", ""), "01")
        result["password_matches"] = inner == "00" + base64.b64encode(digest).decode()
    print(json.dumps(result))


main()
