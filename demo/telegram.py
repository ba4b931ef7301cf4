#!/usr/bin/env python3
"""A stand-in for the Telegram Bot API's sendMessage, for the demo and the tests.

POST /bot<token>/sendMessage appends the request body as one line to
RECORD_FILE, prints the message text, and answers 200 {"ok":true}. Listens on
127.0.0.1 on any free port, written to PORT_FILE once it listens.

While RECORD_FILE.down exists, Telegram is away: every request gets 502,
or, when the file says "hang", no answer for 40 s.

Usage: telegram.py RECORD_FILE PORT_FILE
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RECORD_FILE, PORT_FILE = sys.argv[1], sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            with open(RECORD_FILE + ".down", "rb") as f:
                down = f.read().strip()
        except OSError:
            down = None
        if down is not None:
            if down == b"hang":
                time.sleep(40)
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        ok = self.path.startswith("/bot") and self.path.endswith("/sendMessage")
        if ok:
            with open(RECORD_FILE, "ab") as f:
                f.write(body.replace(b"\n", b" ") + b"\n")
            try:
                text = json.loads(body).get("text", "")
            except ValueError:
                text = body.decode(errors="replace")
            print("[telegram] " + text.replace("\n", " | "), flush=True)
        reply = b'{"ok":true}' if ok else b'{"ok":false}'
        self.send_response(200 if ok else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
