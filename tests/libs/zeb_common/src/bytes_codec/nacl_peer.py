"""Independent peer of the frame cipher: derives the two direction keys with
keyed BLAKE2b, opens the frames the client sealed and seals a reply stream.
Usage: nacl_peer.py IN.json OUT.json; exits non-zero with a message on any
mismatch."""
import json
import struct
import sys

import nacl.hash
import nacl.encoding
import nacl.secret


def subkey(secret, index, announced, version, a, b):
    data = b"qmkx-spl" + bytes([index]) + struct.pack("<II", announced, version) + a + b
    assert len(data) == 81
    return nacl.hash.blake2b(data, digest_size=32, key=secret, encoder=nacl.encoding.RawEncoder)


def nonce(seq):
    return struct.pack("<Q", seq) + bytes(16)


def split_frames(stream):
    frames, pos = [], 0
    while pos < len(stream):
        hlen = (stream[pos] & 3) + 1
        value = int.from_bytes(stream[pos:pos + hlen], "little")
        n = value >> 2
        pos += hlen
        if pos + n > len(stream):
            sys.exit("truncated frame in client stream")
        frames.append(stream[pos:pos + n])
        pos += n
    return frames


def encode_frame(payload):
    n = len(payload)
    if n < 0x40:
        return struct.pack("<B", n << 2) + payload
    if n < 0x4000:
        return struct.pack("<H", (n << 2) | 1) + payload
    if n < 0x400000:
        return ((n << 2) | 2).to_bytes(3, "little") + payload
    return struct.pack("<I", (n << 2) | 3) + payload


def main():
    with open(sys.argv[1]) as f:
        req = json.load(f)
    secret = bytes.fromhex(req["secret"])
    a, b = bytes.fromhex(req["a"]), bytes.fromhex(req["b"])
    k1 = subkey(secret, 1, req["announced"], req["version"], a, b)
    k2 = subkey(secret, 2, req["announced"], req["version"], a, b)

    # The client seals with sub-key 1, from sequence 1 on.
    frames = split_frames(bytes.fromhex(req["client_stream"]))
    expected = [bytes.fromhex(p) for p in req["plain"]]
    if len(frames) != len(expected):
        sys.exit(f"client stream has {len(frames)} frames, expected {len(expected)}")
    box = nacl.secret.SecretBox(k1)
    for seq, (frame, plain) in enumerate(zip(frames, expected), start=1):
        if len(frame) != len(plain) + 16:
            sys.exit(f"frame {seq}: sealed length {len(frame)} for {len(plain)} plaintext bytes")
        opened = box.decrypt(frame, nonce(seq))
        if opened != plain:
            sys.exit(f"frame {seq}: plaintext differs")

    # The server seals with sub-key 2.
    reply_box = nacl.secret.SecretBox(k2)
    reply = [bytes([i % 251]) * size for i, size in enumerate([0, 1, 63, 64, 5000, 20000])]
    stream = b"".join(
        encode_frame(reply_box.encrypt(p, nonce(seq)).ciphertext) for seq, p in enumerate(reply, start=1)
    )
    with open(sys.argv[2], "w") as f:
        json.dump({"k1": k1.hex(), "k2": k2.hex(), "server_stream": stream.hex(),
                   "reply": [p.hex() for p in reply]}, f)


main()
