#!/usr/bin/python3
"""The maker's two HTTPS services on one loopback port, for the sandbox.

usage: release_server.py CERT KEY TAG IMAGE_FILE LOG_DIR

POST /version/latest answers with the release URL of TAG the first time and
with a release no newer than the running one afterwards (so the freshly
installed service does not update again). GET and HEAD of the image URL of
TAG serve IMAGE_FILE. Every version request body is appended to
LOG_DIR/version-requests (one line each), every image request line to
LOG_DIR/image-requests; LOG_DIR/ready appears once listening.
"""
import http.server
import os
import socketserver
import ssl
import sys
import threading

cert, key, tag, image_file, log_dir = sys.argv[1:6]
with open(image_file, "rb") as f:
    IMAGE = f.read()
RELEASES = "https://downloads.example.net/quillmar/quillmar/releases/tag/"
IMAGE_PATH = "/quillmar/quillmar/releases/download/%s/quillmar-%s-aarch64.dmg" % (tag, tag)
lock = threading.Lock()
answered = [0]


def log(name, text):
    with lock, open(os.path.join(log_dir, name), "a") as f:
        f.write(text + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", with_body=True):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.headers.get("Host") != "api.example.net" or self.path != "/version/latest":
            self.send(404)
            return
        log("version-requests", self.headers.get("Content-Type", "") + " " + body.decode("utf-8", "replace"))
        with lock:
            first = answered[0] == 0
            answered[0] += 1
        url = RELEASES + (tag if first else "1.5.0")
        self.send(200, ('{"url":"%s"}' % url).encode())

    def image(self, with_body):
        log("image-requests", "%s %s %s" % (self.command, self.headers.get("Host"), self.path))
        if self.headers.get("Host") != "downloads.example.net" or self.path != IMAGE_PATH:
            self.send(404, with_body=with_body)
            return
        self.send(200, IMAGE, with_body)

    def do_GET(self):
        self.image(True)

    def do_HEAD(self):
        self.image(False)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
ready = os.path.join(log_dir, "ready")
with open(ready + ".tmp", "w") as f:
    f.write("ready")
os.rename(ready + ".tmp", ready)
server.serve_forever()
