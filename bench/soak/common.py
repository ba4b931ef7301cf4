"""What every part of the soak shares: the record of checks, violations and
latencies, the run's clock, and readings of processes from /proc."""
import http.client as httpc
import os
import socket
import subprocess
import threading
import time


class Record:
    """Checks made and violated by invariant, faults by kind, latencies by
    endpoint. Every violation is printed at once with its time and the seed."""

    def __init__(self, seed, out):
        self.seed = seed
        self.out = out
        self.start = time.monotonic()
        self.lock = threading.Lock()
        self.checks = {}
        self.violations = {}
        self.faults = {}
        self.skipped = {}
        self.latency = {}
        self.notes = []

    def elapsed(self):
        return time.monotonic() - self.start

    def say(self, text):
        with self.lock:
            self.out.write(f"[{self.elapsed():7.1f}s {time.strftime('%H:%M:%S')}] {text}\n")
            self.out.flush()

    def check(self, invariant, ok, what=""):
        """One check of `invariant`; `what` says how it was broken."""
        with self.lock:
            self.checks[invariant] = self.checks.get(invariant, 0) + 1
            if ok:
                return True
            self.violations[invariant] = self.violations.get(invariant, 0) + 1
        self.say(f"VIOLATION {invariant}: {what} (seed {self.seed})")
        return False

    def fault(self, kind, detail=""):
        with self.lock:
            self.faults[kind] = self.faults.get(kind, 0) + 1
        self.say(f"fault {kind} {detail}".rstrip())

    def skip(self, kind, why):
        with self.lock:
            self.skipped[kind] = why

    def sample(self, name, seconds):
        with self.lock:
            self.latency.setdefault(name, []).append(seconds)

    def note(self, text):
        with self.lock:
            self.notes.append(text)
        self.say(f"note: {text}")

    def total(self):
        with self.lock:
            return sum(self.checks.values()), sum(self.violations.values())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def http(method, port, path, body=None, timeout=5.0):
    """(status, body bytes, seconds); status -1 when no answer came."""
    start = time.monotonic()
    try:
        conn = httpc.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request(method, path, body=body,
                     headers={"Content-Type": "application/json", "Connection": "close"})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data, time.monotonic() - start
    except (OSError, httpc.HTTPException):
        return -1, b"", time.monotonic() - start


class Children:
    """Every process the soak starts, ended by its pid at the end."""

    def __init__(self):
        self.procs = []

    def start(self, argv, log, **kw):
        f = open(log, "ab")
        p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)
        f.close()
        self.procs.append(p)
        return p

    def end_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.kill(p.pid, 9)
                except OSError:
                    pass
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass


def usage(pid):
    """Open descriptors, threads and resident memory (KiB) of a process."""
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        threads = rss = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    threads = int(line.split()[1])
                elif line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        return {"fds": fds, "threads": threads, "rss": rss}
    except OSError:
        return None


def processes():
    """(pid, ppid, state, argv) of every process."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        rest = stat[stat.rfind(b")") + 2:].split()
        out.append((int(name), int(rest[1]), rest[0].decode(), [a.decode(errors="replace") for a in argv if a]))
    return out


def load():
    """The machine's load average over the last minute, to tell a stall of
    the machine from one of a daemon."""
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[0]
    except OSError:
        return "?"


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p))]
