"""Loopback rendezvous server for the secure-connection and tunnel tests.
Usage: rendezvous_peer.py DIR PROTO_DIR
Compiles PROTO_DIR/rendezvous_check.proto into DIR, writes its port to
DIR/port once listening, and serves every connection by DIR/scenario.json
(read when the connection is accepted). Each connection appends one JSON line
to DIR/log.jsonl with what the client sent and whether its frames opened.

Scenario members (all optional):
  first        "kx" (default), "none" (send nothing), "other", "empty",
               "garbage", "close", "silent"
  seed         hex of the server's Ed25519 seed (default: 32 bytes of 7)
  keys         how many signed keys field 1 carries (default 1)
  bad_sig      sign the box key with another key
  key_len      length of the signed box key (default 32)
  top_bit      force the box key's last byte to have its top bit set
  small_order  sign a box key of small order (the all-zero point) instead
  version      field 2 (default 1)
  params       "none" (default), "good", "bad_sig", "garbage", "short",
               "version+1", "other_key"
  tunnel       "respond" (default), "close", "reset", "garbage", "other",
               "silent", "switch"
  response     {"status", "body", "error"} of a "respond" tunnel
  grant        for "switch": {"device_pk": hex, "code": text,
               "replies": [JSON texts, one per connection in order]}
               (connections are counted per grant script)
"""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import nacl.bindings as nb
import nacl.signing

DIR, PROTO_DIR = sys.argv[1], sys.argv[2]
subprocess.run(["protoc", "--python_out=" + DIR, "-I", PROTO_DIR,
                os.path.join(PROTO_DIR, "rendezvous_check.proto")], check=True)
sys.path.insert(0, DIR)
import rendezvous_check_pb2 as pb  # noqa: E402

LOCK = threading.Lock()
COUNTER = {}  # connections served per grant script


def log(entry):
    with LOCK:
        with open(os.path.join(DIR, "log.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def encode_frame(payload):
    n = len(payload)
    if n <= 0x3F:
        return bytes([n << 2]) + payload
    if n <= 0x3FFF:
        return struct.pack("<H", (n << 2) | 1) + payload
    if n <= 0x3FFFFF:
        v = (n << 2) | 2
        return bytes([v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF]) + payload
    return struct.pack("<I", (n << 2) | 3) + payload


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(conn):
    first = recv_exact(conn, 1)
    size = (first[0] & 3) + 1
    head = first + recv_exact(conn, size - 1)
    value = int.from_bytes(head, "little") >> 2
    return recv_exact(conn, value)


def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([(v & 0x7F) | 0x80])
        v >>= 7
    return out + bytes([v])


class Cipher:
    """The frame cipher: secretbox under little-endian sequence nonces."""

    def __init__(self, send_key, recv_key):
        self.send_key, self.recv_key = send_key, recv_key
        self.send_seq = self.recv_seq = 0

    def seal(self, data):
        self.send_seq += 1
        nonce = struct.pack("<Q", self.send_seq) + bytes(16)
        return nb.crypto_secretbox(data, nonce, self.send_key)

    def open(self, data):
        if len(data) <= 1:
            return data
        self.recv_seq += 1
        nonce = struct.pack("<Q", self.recv_seq) + bytes(16)
        return nb.crypto_secretbox_open(data, nonce, self.recv_key)


def split_key(secret, index, announced, version, pk_a, pk_b):
    data = b"qmkx-spl" + bytes([index]) + struct.pack("<II", announced, version) + pk_a + pk_b
    return nb.crypto_generichash_blake2b_salt_personal(data, digest_size=32, key=secret)


def params_bytes(kind, box_pk, version):
    body = b"\x0a" + varint(len(box_pk)) + box_pk + b"\x10" + varint(version)
    if kind == "version+1":
        body = b"\x0a" + varint(len(box_pk)) + box_pk + b"\x10" + varint(version + 1)
    elif kind == "other_key":
        other = bytes(32)
        body = b"\x0a" + varint(32) + other + b"\x10" + varint(version)
    elif kind == "garbage":
        body = b"\x0f\x01"  # wire type 7
    elif kind == "short":
        return b"qmkx-param"
    return b"qmkx-params" + b"\x18\x05" + body  # an unknown varint field first


def serve_switch(scenario, request):
    grant = scenario["grant"]
    body = json.loads(request.body.decode())
    pk = nacl.signing.VerifyKey(bytes.fromhex(grant["device_pk"]))
    message = b"switch-grant\0" + body["id"].encode() + b"\0" + body["switch_code_verifier"].encode() + \
        b"\0" + body["timestamp"].encode()
    import base64
    import hashlib
    inner = base64.b64encode(hashlib.sha256(grant["code"].encode()).digest())
    verifier = base64.b64encode(hashlib.sha256(b"switch-grant-verifier\0" + inner).digest()).decode()
    try:
        pk.verify(message, base64.b64decode(body["signature"]))
        signature_ok = True
    except Exception:
        signature_ok = False
    script_key = json.dumps(grant, sort_keys=True)
    with LOCK:
        index = COUNTER.get(script_key, 0)
        COUNTER[script_key] = index + 1
    replies = grant["replies"]
    reply = replies[min(index, len(replies) - 1)]
    check = {"keys": list(body.keys()), "signature_ok": signature_ok, "verifier_ok": body["switch_code_verifier"] == verifier,
             "timestamp": body["timestamp"], "id": body["id"]}
    return reply, check


def handle(conn):
    with open(os.path.join(DIR, "scenario.json")) as f:
        scenario = json.load(f)
    entry = {"secured": False}
    cipher = None
    try:
        first = scenario.get("first", "kx")
        seed = bytes.fromhex(scenario.get("seed", "07" * 32))
        signer = nacl.signing.SigningKey(seed)
        if first == "close":
            return
        if first == "silent":
            time.sleep(30)
            return
        if first == "garbage":
            conn.sendall(encode_frame(b"\xff\xff\xff"))
        elif first == "none":
            pass
        elif first == "empty":
            conn.sendall(encode_frame(b""))
        elif first == "other":
            env = pb.RendezvousEnvelope()
            env.nat_test_request.serial = 3  # any message of another kind
            conn.sendall(encode_frame(env.SerializeToString()))
        else:
            box_pk, box_sk = nb.crypto_box_keypair()
            if scenario.get("small_order"):
                box_pk = bytes(32)  # no shared secret can be made with it
            if scenario.get("top_bit"):
                # The flag bit: X25519 ignores it, the client must not.
                box_pk = box_pk[:31] + bytes([box_pk[31] | 0x80])
            key_len = scenario.get("key_len", 32)
            signed_content = box_pk[:key_len] if key_len <= 32 else box_pk + bytes(key_len - 32)
            key_signer = nacl.signing.SigningKey(bytes(32)) if scenario.get("bad_sig") else signer
            signed_key = key_signer.sign(signed_content)
            version = scenario.get("version", 1)
            kx = pb.KeyExchangeMessage()
            for _ in range(scenario.get("keys", 1)):
                kx.keys.append(bytes(signed_key))
            kx.version = version
            params = scenario.get("params", "none")
            if params != "none":
                params_signer = nacl.signing.SigningKey(bytes(32)) if params == "bad_sig" else signer
                kind = "good" if params == "bad_sig" else params
                kx.signed_params = bytes(params_signer.sign(params_bytes(kind, box_pk, version)))
            env = pb.RendezvousEnvelope()
            env.key_exchange.CopyFrom(kx)
            conn.sendall(encode_frame(env.SerializeToString()))
            reply = pb.RendezvousEnvelope()
            reply.ParseFromString(read_frame(conn))
            keys = list(reply.key_exchange.keys)
            entry["reply_keys"] = [len(k) for k in keys]
            entry["reply_version"] = reply.key_exchange.version
            entry["reply_params"] = len(reply.key_exchange.signed_params)
            client_pk, sealed = keys[0], keys[1]
            secret = nb.crypto_box_open(sealed, bytes(24), client_pk, box_sk)
            if version != 0:
                mode = 1
                k1 = split_key(secret, 1, version, mode, client_pk, box_pk)
                k2 = split_key(secret, 2, version, mode, client_pk, box_pk)
                cipher = Cipher(send_key=k2, recv_key=k1)
            else:
                cipher = Cipher(send_key=secret, recv_key=secret)
            entry["secured"] = True

        raw = read_frame(conn)
        data = cipher.open(raw) if cipher else raw
        got = pb.RendezvousEnvelope()
        got.ParseFromString(data)
        request = got.tunneled_http_request
        entry["request"] = {"method": request.method, "path": request.path,
                            "headers": [[h.name, h.value] for h in request.headers],
                            "body": request.body.decode("utf-8", "replace")}
        tunnel = scenario.get("tunnel", "respond")
        out = None
        if tunnel == "close":
            return
        if tunnel == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if tunnel == "silent":
            time.sleep(30)
            return
        if tunnel == "garbage":
            out = b"\xff\xff\xff"
        elif tunnel == "other":
            env = pb.RendezvousEnvelope()
            env.nat_test_request.serial = 3
            out = env.SerializeToString()
        else:
            response = scenario.get("response", {"status": 200, "body": "tunnelled"})
            if tunnel == "switch":
                body, check = serve_switch(scenario, request)
                entry["grant"] = check
                response = {"status": 200, "body": body}
            env = pb.RendezvousEnvelope()
            env.tunneled_http_response.status = response.get("status", 200)
            env.tunneled_http_response.body = response.get("body", "").encode()
            env.tunneled_http_response.error = response.get("error", "")
            out = env.SerializeToString()
        conn.sendall(encode_frame(cipher.seal(out) if cipher else out))
        time.sleep(0.2)
    except (EOFError, ConnectionError, OSError) as e:
        entry["client_error"] = str(e)
    except Exception as e:  # a frame that did not open or parse
        entry["error"] = type(e).__name__ + ": " + str(e)
    finally:
        log(entry)
        conn.close()


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(16)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
while True:
    client, _ = server.accept()
    threading.Thread(target=handle, args=(client,), daemon=True).start()
