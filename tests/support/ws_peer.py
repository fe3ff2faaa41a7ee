"""Loopback WebSocket peer (Debian's python3-websockets) for the WebSocket
and message stream tests.
Usage: ws_peer.py DIR [CERT KEY]
Writes its port to DIR/port once listening and appends one JSON line per
opening handshake to DIR/handshakes.jsonl (path and request headers). Also
counts TCP connections (DIR/connections, one line each, also those that never
finish a handshake). The path chooses the behaviour:
  /http302, /http404   answer the upgrade request with that status
  anything else        run the steps of the query "do=" (comma separated),
                       then echo every message until the peer closes:
    t<hex>   send a text message        b<hex>  send a binary message
    p        send a ping                w<ms>   sleep
    c        close (close frame)        x       drop the TCP connection
    f<ms>:<hex>:<hex>...  one binary message in fragments, <ms> apart
    r<hex>   stop the library's reading, write the bytes as they are (frames
             the library would never send) and keep the connection open;
             DIR/raw.jsonl then gets {"event": "eof", "received": hex} when
             the client ends its side of the TCP connection, and
             {"event": "closed"} once the client's socket is gone (a write
             that the client no longer reads fails)
"""
import asyncio
import http
import json
import os
import socket
import ssl
import sys
import urllib.parse

import websockets
import websockets.server

DIR = sys.argv[1]


def record(name, entry):
    with open(os.path.join(DIR, name), "a") as f:
        f.write(json.dumps(entry) + "\n")


async def process_request(path, headers):
    record("handshakes.jsonl", {"path": path, "headers": [[k, v] for k, v in headers.raw_items()]})
    if path.startswith("/http302"):
        return http.HTTPStatus.FOUND, [("Location", "/elsewhere")], b""
    if path.startswith("/http404"):
        return http.HTTPStatus.NOT_FOUND, [], b"not here"
    return None


async def fragments(delay, parts):
    for i, part in enumerate(parts):
        if i:
            await asyncio.sleep(delay)
        yield part


async def hold_raw(ws, data):
    ws.transport.pause_reading()
    ws.transport.write(data)
    loop = asyncio.get_running_loop()
    # A second descriptor of the same socket, read past the library (and past
    # TLS: only the end of the connection matters then).
    sock = socket.socket(fileno=os.dup(ws.transport.get_extra_info("socket").fileno()))
    sock.setblocking(False)
    received = b""
    while chunk := await loop.sock_recv(sock, 65536):
        received += chunk
    record("raw.jsonl", {"event": "eof", "received": received.hex()})
    try:
        for _ in range(3000):
            await loop.sock_sendall(sock, b"\0")
            await asyncio.sleep(0.02)
    except OSError:
        record("raw.jsonl", {"event": "closed"})
    sock.close()


async def handler(ws, path):
    query = urllib.parse.parse_qs(urllib.parse.urlparse(path).query)
    steps = query.get("do", [""])[0].split(",") if query.get("do") else []
    for step in steps:
        kind, arg = step[:1], step[1:]
        if kind == "t":
            await ws.send(bytes.fromhex(arg).decode("utf-8"))
        elif kind == "b":
            await ws.send(bytes.fromhex(arg))
        elif kind == "p":
            await ws.ping()
        elif kind == "w":
            await asyncio.sleep(int(arg) / 1000)
        elif kind == "c":
            await ws.close()
            return
        elif kind == "x":
            ws.transport.abort()
            return
        elif kind == "r":
            await hold_raw(ws, bytes.fromhex(arg))
            return
        elif kind == "f":
            delay, *parts = arg.split(":")
            await ws.send(fragments(int(delay) / 1000, [bytes.fromhex(p) for p in parts]))
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass


class CountingProtocol(websockets.server.WebSocketServerProtocol):
    # Made when the TCP connection is accepted, before any TLS handshake.
    def __init__(self, *args, **kwargs):
        with open(os.path.join(DIR, "connections"), "a") as f:
            f.write("1\n")
        super().__init__(*args, **kwargs)


async def main():
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, process_request=process_request,
                                    create_protocol=CountingProtocol, ping_interval=None, max_size=None,
                                    compression=None)
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(DIR, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
    await asyncio.Future()


asyncio.run(main())
