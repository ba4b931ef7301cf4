#!/usr/bin/env python3
"""Start callbacks at a fixed rate against seatcap while its Redis is frozen.

Sends `rate` starts a second (a new connection each, as SRS calls), each on
a thread of a pool so that a slow reply does not delay the next send. After
`before` seconds the Redis process is stopped (SIGSTOP) for `frozen` seconds,
then let go; the run goes on for `after` seconds. Prints the reply times of
the calls sent while Redis was frozen and of all calls: p50, p99, max.
Beside them, every 20 ms, a scrape of /metrics and a start with a body that
is not JSON (answered 400 without the store): requests that need no Redis,
whose reply times while Redis is frozen are printed too.

Usage: freeze.py <seatcap port> <redis pid> <hook body file>
       [rate before frozen after]
"""
import concurrent.futures
import os
import signal
import socket
import sys
import time


def call(port, request):
    sent = time.monotonic()
    status = 0
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(request)
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
            status = int(reply.split(b" ", 2)[1]) if reply else 0
    except OSError:
        status = -1
    return sent, time.monotonic() - sent, status


def probe(port, stop, out):
    """Requests needing no Redis, timed, until `stop` is set."""
    scrape = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    bad = (b"POST /api/v1/on_start HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           b"Content-Length: 1\r\n\r\n{")
    while not stop.is_set():
        for request in (scrape, bad):
            out.append(call(port, request))
        time.sleep(0.02)


def figures(times):
    times = sorted(times)
    if not times:
        return "none"
    at = lambda q: times[min(len(times) - 1, int(q * (len(times) - 1)))] * 1000
    return "%5d calls  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms" % (
        len(times), at(0.5), at(0.99), times[-1] * 1000)


def main():
    port, redis_pid, body_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rate, before, frozen, after = (float(a) for a in (sys.argv[4:8] + ["200", "3", "10", "3"][len(sys.argv[4:8]):]))
    body = open(body_file, "rb").read()
    futures = []
    total = before + frozen + after
    start = time.monotonic()
    freeze_at, thaw_at = start + before, start + before + frozen
    frozen_now = False
    import threading
    stop = threading.Event()
    probes = []
    prober = threading.Thread(target=probe, args=(port, stop, probes))
    prober.start()
    with concurrent.futures.ThreadPoolExecutor(max_workers=256) as pool:
        n = 0
        while True:
            due = start + n / rate
            if due - start >= total:
                break
            now = time.monotonic()
            if not frozen_now and now >= freeze_at and now < thaw_at:
                os.kill(redis_pid, signal.SIGSTOP)
                frozen_now = True
            if frozen_now and now >= thaw_at:
                os.kill(redis_pid, signal.SIGCONT)
                frozen_now = False
            if due > now:
                time.sleep(due - now)
            # Each call a new viewer on a stream of its own.
            one = body.replace(b'"stream":"demo"', b'"stream":"b%d"' % n)
            request = (
                b"POST /api/v1/on_start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\nConnection: close\r\n"
                b"Content-Length: %d\r\n\r\n" % len(one) + one)
            futures.append(pool.submit(call, port, request))
            n += 1
        if frozen_now:
            os.kill(redis_pid, signal.SIGCONT)
    stop.set()
    prober.join()
    results = [f.result() for f in futures]
    during = [t for sent, t, _ in results if freeze_at <= sent < thaw_at]
    failed = sum(1 for _, _, status in results if status <= 0)
    print("starts at %.0f/s, Redis frozen %.0f s after %.0f s:" % (rate, frozen, before))
    print("  sent while frozen: " + figures(during))
    print("  all:               " + figures([t for _, t, _ in results]))
    worst = max((t for _, t, _ in results), default=0) * 1000
    print("  max reply %.1f ms (goal <= 250 ms) %s; %d calls without a reply" % (
        worst, "MET" if worst <= 250 else "NOT MET", failed))
    quiet = [t for sent, t, _ in probes if freeze_at <= sent < thaw_at]
    print("  no-Redis requests while frozen (/metrics, a 400): " + figures(quiet))
    qworst = max(quiet, default=0) * 1000
    print("  max %.1f ms (goal <= 5 ms) %s" % (qworst, "MET" if qworst <= 5 else "NOT MET"))


if __name__ == "__main__":
    main()
