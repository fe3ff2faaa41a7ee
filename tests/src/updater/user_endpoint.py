#!/usr/bin/python3
"""A user's IPC endpoint as the session check meets it.

usage: user_endpoint.py SOCKET MODE READY_FILE RECEIVED_FILE [UID]

Listens on SOCKET (as UID when given), reads one frame, records its payload
in RECEIVED_FILE and answers by MODE: true, false, null, other, c-first,
silent (keeps the connection open, says nothing), close.
"""
import os
import socket
import sys
import time

path, mode, ready, received = sys.argv[1:5]
uid = int(sys.argv[5]) if len(sys.argv) > 5 else None


def frame(payload: bytes) -> bytes:
    n = len(payload)
    if n < 0x40:
        head = (n << 2).to_bytes(1, "little")
    elif n < 0x4000:
        head = ((n << 2) | 1).to_bytes(2, "little")
    elif n < 0x400000:
        head = ((n << 2) | 2).to_bytes(3, "little")
    else:
        head = ((n << 2) | 3).to_bytes(4, "little")
    return head + payload


def read_frame(conn) -> bytes:
    first = conn.recv(1)
    if not first:
        return b""
    size = first[0] & 3
    head = first + (conn.recv(size, socket.MSG_WAITALL) if size else b"")
    n = int.from_bytes(head, "little") >> 2
    return conn.recv(n, socket.MSG_WAITALL) if n else b""


ANSWERS = {
    "true": b'{"t":"HasNoActiveConns","c":true}',
    "false": b'{"t":"HasNoActiveConns","c":false}',
    "null": b'{"t":"HasNoActiveConns","c":null}',
    "other": b'{"t":"Close"}',
    "c-first": b'{"c":true,"t":"HasNoActiveConns"}',
}

# The kernel reports the credentials the listener had at listen(): drop
# them first. SOCKET's directory and the two files' directory must let UID in.
if uid is not None:
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o666)
server.listen(4)
with open(ready + ".tmp", "w") as f:
    f.write("ready")
os.rename(ready + ".tmp", ready)
while True:
    conn, _ = server.accept()
    payload = read_frame(conn)
    if not payload:
        conn.close()  # hung up without asking
        continue
    with open(received, "ab") as f:
        f.write(payload + b"\n")
    if mode in ANSWERS:
        conn.sendall(frame(ANSWERS[mode]))
        time.sleep(0.2)
    elif mode == "silent":
        time.sleep(5)
    conn.close()
