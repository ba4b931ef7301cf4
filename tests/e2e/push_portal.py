#!/usr/bin/env python3
"""A stand-in portal for the push tests.

GET /api/node-streams answers with the content of LIST_FILE, read anew for
every request, so a test changes the node's list by rewriting the file.
POST /api/node-status is accepted; with STATUS_LOG given, the monotonic
time of each one is appended to that file. Listens on 127.0.0.1 on any free
port, written to PORT_FILE once it listens.

Usage: push_portal.py LIST_FILE PORT_FILE [STATUS_LOG]
"""
import os
import sys
import time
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
        with open(LIST_FILE, "rb") as f:
            self.reply(200, f.read())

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
