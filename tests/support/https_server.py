#!/usr/bin/python3
"""Loopback HTTPS server for the image-download tests.

usage: https_server.py CERT KEY PORT BODY_FILE READY_FILE [PLAIN_PORT]

Serves GET and HEAD of /quillmar/quillmar/releases/download/<tag>/<file>,
the tag choosing the answer. Writes READY_FILE once listening.

"trickle-body" answers HEAD at once and sends the GET's body a byte every
TRICKLE_PAUSE seconds; "trickle-head" sends the status line and headers of
both that way. Either gives up after TRICKLE_FOR seconds: a client without an
overall bound would wait that long, a stall bound alone never fires.
"""
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time

cert, key, port, body_file, ready_file = sys.argv[1:6]
plain_port = int(sys.argv[6]) if len(sys.argv) > 6 else 0
port = int(port)
with open(body_file, "rb") as f:
    BODY = f.read()
TRICKLE_PAUSE = 0.2
TRICKLE_FOR = 60


def trickle(out, data):
    """Writes data a byte at a time; False when it gave up or the peer left."""
    deadline = time.monotonic() + TRICKLE_FOR
    try:
        for i in range(len(data)):
            if time.monotonic() > deadline:
                return False
            out.write(data[i : i + 1])
            out.flush()
            time.sleep(TRICKLE_PAUSE)
    except OSError:
        return False
    return True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, with_body):
        parts = self.path.split("/")
        tag = parts[5] if len(parts) > 5 else ""
        if tag == "ok" or tag == "1.5.1":
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            if with_body:
                self.wfile.write(BODY)
        elif tag == "missing":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif tag == "odd":
            self.send_response(599, "Whatever")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif tag == "cut":
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            if with_body:
                self.wfile.write(BODY[: len(BODY) // 3])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
        elif tag == "trickle-body":
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            if with_body:
                trickle(self.wfile, BODY)
                self.close_connection = True
        elif tag == "trickle-head":
            head = b"HTTP/1.1 200 OK\r\nX-Padding: " + b"a" * 1000 + b"\r\nContent-Length: 0\r\n\r\n"
            trickle(self.wfile, head)
            self.close_connection = True
        elif tag == "to-http":
            self.redirect("http://localhost:%d/quillmar/quillmar/releases/download/ok/x.dmg" % plain_port)
        elif tag.startswith("hop"):
            n = int(tag[3:] or "0")
            target = "ok" if n <= 0 else "hop%d" % (n - 1)
            self.redirect("/quillmar/quillmar/releases/download/%s/%s" % (target, parts[-1]))
        else:
            self.send_response(400)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve_plain():
    # What a redirect to http would reach: must never be asked.
    plain = Server(("127.0.0.1", plain_port), Handler)
    plain.serve_forever()


if plain_port:
    threading.Thread(target=serve_plain, daemon=True).start()
server = Server(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(ready_file + ".tmp", "w") as f:
    f.write("ready")
os.rename(ready_file + ".tmp", ready_file)
server.serve_forever()
