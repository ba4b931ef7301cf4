#!/usr/bin/env python3
"""Asks the agent's /monitor, /nodePush and /metrics in turn, every 50 ms,
until STOP_FILE exists, and writes one line per request to OUT_FILE:
monotonic start time, path, seconds taken (or -1 when no answer came within
30 s).

Usage: probe.py PORT OUT_FILE STOP_FILE
"""
import http.client
import os
import sys
import time

port, out_file, stop_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
paths = ["/monitor", "/nodePush", "/metrics"]
with open(out_file, "w") as out:
    while not os.path.exists(stop_file):
        for path in paths:
            start = time.monotonic()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request("GET", path)
                conn.getresponse().read()
                conn.close()
                took = time.monotonic() - start
            except OSError:
                took = -1
            out.write(f"{start:.3f} {path} {took:.4f}\n")
            out.flush()
        time.sleep(0.05)
