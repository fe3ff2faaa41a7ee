"""Loopback HTTP(S) server for the HTTP client and version check tests.
Usage: http_peer.py DIR [CERT KEY]
Writes its port to DIR/port once listening, appends one JSON line per request
to DIR/requests.jsonl, and answers:
  /plain        "hello plain"
  /gzip         a gzip-encoded body (Content-Encoding: gzip)
  /zstd         the bytes of DIR/body.zst as Content-Encoding: zstd
  /big          3 MiB + 7 bytes, byte i = i % 251
  /status500    status 500 with a body
  /reply        status and body from DIR/reply_status (default 200) and DIR/reply
                (also every path below /reply/)
  /sized/N      N bytes "a"; /sized/N/gzip the same gzip-encoded
  /endless      a chunked body of "e" that goes on until the client leaves
                (256 MiB at most); also every path below /endless/
  /silent       the request is read and recorded, then nothing is answered
                for 60 s
  anything else "ok"
"""
import gzip
import http.server
import json
import os
import ssl
import sys
import time

ENDLESS_CHUNK = b"e" * 65536
ENDLESS_MAX = 256 * 1024 * 1024

DIR = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace")}
        with open(os.path.join(DIR, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, send_body):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        if self.path == "/silent":
            time.sleep(60)
            self.close_connection = True
            return
        if self.path == "/endless" or self.path.startswith("/endless/"):
            self.endless(send_body)
            return
        status, headers, payload = 200, [], b"ok"
        if self.path == "/plain":
            payload = b"hello plain"
        elif self.path == "/gzip":
            payload = gzip.compress(b"hello gzip " * 50)
            headers.append(("Content-Encoding", "gzip"))
        elif self.path == "/zstd":
            with open(os.path.join(DIR, "body.zst"), "rb") as f:
                payload = f.read()
            headers.append(("Content-Encoding", "zstd"))
        elif self.path == "/big":
            payload = bytes(i % 251 for i in range(3 * 1024 * 1024 + 7))
        elif self.path.startswith("/sized/"):
            parts = self.path.split("/")
            payload = b"a" * int(parts[2])
            if parts[3:] == ["gzip"]:
                payload = gzip.compress(payload)
                headers.append(("Content-Encoding", "gzip"))
        elif self.path == "/status500":
            status, payload = 500, b"server trouble"
        elif self.path == "/reply" or self.path.startswith("/reply/"):
            status_file = os.path.join(DIR, "reply_status")
            if os.path.exists(status_file):
                with open(status_file) as f:
                    status = int(f.read().strip())
            with open(os.path.join(DIR, "reply"), "rb") as f:
                payload = f.read()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if send_body:
            self.wfile.write(payload)

    def endless(self, send_body):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        if not send_body:
            return
        chunk = b"%x\r\n" % len(ENDLESS_CHUNK) + ENDLESS_CHUNK + b"\r\n"
        sent = 0
        try:
            while sent < ENDLESS_MAX:
                self.wfile.write(chunk)
                sent += len(ENDLESS_CHUNK)
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def do_GET(self):
        self.answer(True)

    def do_POST(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
