#!/usr/bin/env python3
"""A stand-in portal for the push tests.

GET /api/node-streams answers with the content of LIST_FILE, read anew for
every request, so a test changes the node's list by rewriting the file.
POST /api/node-status is accepted; with STATUS_LOG given, the monotonic
time of each one is appended to that file. Listens on 127.0.0.1 on any free
port, written to PORT_FILE once it listens.

While LIST_FILE.fault exists, the list request fails as its first word says:
"500" (an error status), "hang" (no answer for 40 s, longer than any
client waits), "cut" (a reply that ends before its announced length) or
"garbage" (the rest of the file, bytes that are not the list, as the body).

Usage: push_portal.py LIST_FILE PORT_FILE [STATUS_LOG]
"""
import os
import sys
import time
import socket
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LIST_FILE, PORT_FILE = sys.argv[1], sys.argv[2]
STATUS_LOG = sys.argv[3] if len(sys.argv) > 3 else None


class Handler(BaseHTTPRequestHandler):
    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if not self.path.startswith("/api/node-streams"):
            return self.reply(404, b"{}")
        try:
            with open(LIST_FILE + ".fault", "rb") as f:
                fault = f.read()
        except OSError:
            fault = b""
        word, _, rest = fault.partition(b" ")
        if word == b"500":
            return self.reply(500, b"internal error")
        if word == b"hang":
            time.sleep(40)
            return self.reply(500, b"late")
        if word == b"garbage":
            return self.reply(200, rest)
        with open(LIST_FILE, "rb") as f:
            body = f.read()
        if word == b"cut":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        self.reply(200, body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if STATUS_LOG and self.path.startswith("/api/node-status"):
            with open(STATUS_LOG, "a") as f:
                f.write(f"{time.monotonic():.3f}\n")
        self.reply(200, b'{"errorCode":0}')

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
