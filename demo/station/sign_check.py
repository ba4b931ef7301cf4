#!/usr/bin/env python3
"""Signature check of a receiving station, answering nginx-rtmp's on_publish.

A publisher is let in (200) when its address carries sign = md5 of
"<secret>#<stream>#<t>" and t is not in the past; otherwise it is refused
(403). Every verdict is appended to the record file as one line:
"ok <stream> <sync_version>" or "refused <stream> <reason>".

Usage: sign_check.py SECRET RECORD_FILE PORT_FILE [PORT]
PORT 0 (the default) takes any free port; the port is written to PORT_FILE
once the checker listens. It listens on 127.0.0.1 only.
"""
import hashlib
import hmac
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SECRET = sys.argv[1]
RECORD = sys.argv[2]
PORT_FILE = sys.argv[3]
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0
record_lock = threading.Lock()


def verdict(fields):
    name = fields.get("name", "")
    sign = fields.get("sign", "")
    t = fields.get("t", "")
    if not name or not sign or not t.lstrip("-").isdigit():
        return False, "unsigned"
    if int(t) < int(time.time()):
        return False, "expired"
    want = hashlib.md5(f"{SECRET}#{name}#{t}".encode()).hexdigest()
    if not hmac.compare_digest(want, sign):
        return False, "bad-sign"
    return True, fields.get("sync_version", "")


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        # nginx-rtmp posts its own fields and appends the publisher's query.
        fields = {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}
        ok, detail = verdict(fields)
        with record_lock, open(RECORD, "a") as f:
            f.write(f"{'ok' if ok else 'refused'} {fields.get('name', '')} {detail}\n")
        self.send_response(200 if ok else 403)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
