#!/usr/bin/env python3
"""Demo portal: tells the node to push two test streams to the local station.

GET /api/node-streams?host=... answers with the list; POST /api/node-status
is accepted, its report printed in one line and kept: GET /api/node-status
shows the last one. Listens on 127.0.0.1.

Usage: portal.py PORT MEDIA_FILE STATION_BASE [CAMERA_SOURCE]
  STATION_BASE   e.g. rtmp://127.0.0.1:19350/live (stream names are appended)
  CAMERA_SOURCE  a live source for a third stream, which the demo breaks on purpose
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, MEDIA, STATION = int(sys.argv[1]), sys.argv[2], sys.argv[3].rstrip("/")
UPDATE_TIME = int(time.time())


def stream(sid, name, key, recode, source=MEDIA):
    return {
        "updateTime": UPDATE_TIME, "id": sid, "status": 1, "sid": f"demo-{sid}", "name": name,
        "source": source, "host": "demo-node", "stationUrl": f"{STATION}/{key}",
        "recode": recode, "flex": 0, "volumeType": 1, "volume": 0, "fps": 25,
        "definition": "320x240", "bitRate": 400, "maxRate": 500, "bufSize": 800,
        "deshadow": 0, "avProfile": "main",
    }


STREAMS = [stream(1, "Demo copy", "demo1", 0), stream(2, "Demo transcode", "demo2", 1)]
if len(sys.argv) > 4:
    STREAMS.append(stream(3, "Demo camera", "demo3", 0, sys.argv[4]))
LAST_STATUS = {"report": None}


class Handler(BaseHTTPRequestHandler):
    def reply(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith("/api/node-streams"):
            return self.reply({"errorCode": 0, "desc": "", "data": STREAMS})
        if self.path == "/api/node-status":
            return self.reply(LAST_STATUS["report"])
        self.send_error(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/api/node-status":
            try:
                report = json.loads(body)
            except ValueError:
                report = body.decode("utf-8", "replace")
            LAST_STATUS["report"] = {"receivedAt": time.strftime("%Y-%m-%d %H:%M:%S"),
                                     "report": report}
            print("node-status", json.dumps(LAST_STATUS["report"], ensure_ascii=False), flush=True)
        self.reply({"errorCode": 0})

    def log_message(self, *args):
        pass


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
