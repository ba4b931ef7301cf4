#!/usr/bin/env python3
"""The chaos soak: both daemons as built, on loopback, through a schedule of
faults drawn from a seed, with their promises checked all along.

Usage: soak.py BUILD_DIR
Settings from the environment: SOAK_MINUTES (30), SOAK_SEED (random; the
same seed replays the same schedule), SOAK_STREAMS (30 listed streams),
SOAK_GROW (200 streams added and dropped again), SOAK_VIEWERS (80 viewer
starts a second), SOAK_ROOT_FAULTS (1: the tmpfs of logs/ when run as root),
SOAK_EXPECT_KICKS (1: a stream over its cap longer, or by more viewers, than
seatcap's README allows for the event going on is a violation; 0 reports it
only), SOAK_KEEP (1: keep the
run's folder).
Exits 0 only when no check was violated."""
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Children, Record, free_port, http, load, percentile, processes, usage, wait_port  # noqa: E402
from node import AGENT_PORT, Node  # noqa: E402
from redis_cluster import Cluster  # noqa: E402
from schedule import draw  # noqa: E402
from srs import SERVED_AFTER_REFUSAL, Srs  # noqa: E402


def env_int(name, default):
    return int(os.environ.get(name) or default)


class Seatcap:
    """seatcap with its YAML file; the store and the cap change by SIGHUP."""

    def __init__(self, build, work, children, srs_port, redis_address):
        self.dir = os.path.join(work, "seatcap") + "/"
        os.makedirs(self.dir)
        self.port = free_port()
        self.redis_address = redis_address
        self.settings = {"max_clients_per_stream": 2, "listen": f"127.0.0.1:{self.port}",
                         "srs_api": f"http://127.0.0.1:{srs_port}", "redis": redis_address,
                         "redis_fail_open": True}
        self.initial = dict(self.settings)
        self.write()
        self.proc = children.start([os.path.join(build, "bin", "seatcap")], os.path.join(work, "seatcap.log"),
                                   cwd=self.dir, env=dict(os.environ, SEATCAP_CONFIG=self.dir + "config.yaml"))
        if not wait_port(self.port, 30):
            raise SystemExit("seatcap did not listen; see seatcap.log")

    def write(self, raw=None):
        text = raw if raw is not None else "".join(
            f"{k}: {json.dumps(v)}\n" for k, v in self.settings.items())
        with open(self.dir + "config.yaml.new", "w") as f:
            f.write(text)
        os.replace(self.dir + "config.yaml.new", self.dir + "config.yaml")

    def reload(self, raw=None):
        self.write(raw)
        os.kill(self.proc.pid, signal.SIGHUP)

    def leftovers(self):
        return sorted(set(os.listdir(self.dir)) - {"config.yaml"})


class Soak:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.src = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.minutes = float(os.environ.get("SOAK_MINUTES") or 30)
        self.seed = env_int("SOAK_SEED", random.SystemRandom().randrange(1, 10**9))
        self.rec = Record(self.seed, sys.stdout)
        self.work = tempfile.mkdtemp(prefix="soak.")
        self.children = Children()
        self.expect_kicks = env_int("SOAK_EXPECT_KICKS", 1) == 1
        self.stopping = threading.Event()
        self.max_over_cap = 0
        self.declared = {}

    def setup(self):
        total = self.minutes * 60
        self.warmup = min(60.0, max(40.0, total * 0.1))
        self.cooldown = 60.0
        self.rec.say(f"soak: {self.minutes:g} minutes, seed {self.seed}, folder {self.work}")
        if wait_port(AGENT_PORT, 0.5):
            raise SystemExit(f"port {AGENT_PORT} is taken: the agent's port is fixed, end what holds it first")
        self.node = Node(self.rec, random.Random(self.seed), self.src, self.build, self.work, self.children,
                         env_int("SOAK_STREAMS", 30), env_int("SOAK_GROW", 200),
                         env_int("SOAK_ROOT_FAULTS", 1) == 1)
        self.cluster = Cluster(self.work, self.children)
        self.srs = Srs(self.rec, self.seed, 0, 40, env_int("SOAK_VIEWERS", 80), 0.2)
        self.seatcap = Seatcap(self.build, self.work, self.children, self.srs.port, self.cluster.address())
        self.srs.hook_port = self.seatcap.port
        self.srs.cap = self.seatcap.settings["max_clients_per_stream"]
        self.node.start()
        self.schedule = draw(self.seed, total - self.warmup - self.cooldown, self.warmup,
                             skip=set(self.rec.skipped))
        with open(os.path.join(self.work, "schedule.txt"), "w") as f:
            for ev in self.schedule:
                f.write(f"{ev[0]:8.1f} {ev[1]} {ev[2]:.1f}\n")
        self.rec.say(f"{len(self.schedule)} faults scheduled (schedule.txt)")
        # seatcap holds its first callbacks until its first SRS listing is
        # done, as documented: the viewers come once it has answered one.
        http("POST", self.seatcap.port, "/api/v1/on_stop", b'{"action":"on_stop","client_id":"warm",'
             b'"vhost":"__defaultVhost__","app":"live","stream":"warm"}', timeout=30)
        self.srs.run(workers=4)

    # ---- the faults ----
    def seatcap_fault(self, kind, r, duration):
        if kind == "redis_freeze":
            self.srs.exempt(duration + 10, kind, lasts=duration)
            self.rec.fault(kind, f"for {duration:.0f}s")
            self.cluster.freeze(duration)
            return None
        if kind == "redis_restart_empty":
            event = self.srs.exempt(10, kind)
            self.cluster.restart_empty()
            event[2] = time.monotonic()  # the outage is the restart
            self.rec.fault(kind)
            return None
        if kind == "redis_failover":
            # The sentinels' promotion, 2 to 4 s.
            self.srs.exempt(10, kind, lasts=4)
            self.rec.fault(kind, self.cluster.failover())
            return None
        if kind == "srs_api_away":
            # Admissions are judged: seatcap holds every place through the
            # gap. Kicks wait for the API.
            self.srs.exempt(duration, kind, kicks_only=True)
            self.srs.away = r.choice(["503", "close"])
            self.rec.fault(kind, f"({self.srs.away}) for {duration:.0f}s")
            return lambda: setattr(self.srs, "away", None)
        if kind == "srs_restart":
            self.srs.exempt(duration, kind)
            self.rec.fault(kind, f"{duration:.0f}s")
            self.srs.restart(duration)
            return None
        if kind == "seatcap_hup_cap":
            cap = r.choice([1, 2, 3])
            self.seatcap.settings["max_clients_per_stream"] = cap
            self.srs.set_cap(cap)
            self.seatcap.reload()
            self.rec.fault(kind, f"cap {cap}")
            return None
        if kind == "seatcap_hup_store":
            to = "" if self.seatcap.settings["redis"] else self.seatcap.redis_address
            self.seatcap.settings["redis"] = to
            self.srs.exempt(0, kind)
            self.seatcap.reload()
            self.rec.fault(kind, "to Redis" if to else "to memory")
            return None
        if kind == "seatcap_hup_broken":
            self.seatcap.reload(r.choice(["max_clients_per_stream: [1\n", "redis: 5x:\n", "listen: {\n",
                                          "max_clients_per_stream: -1\n"]))
            self.rec.fault(kind)
            return lambda: self.seatcap.write()
        return "node"

    def run_fault(self, at, kind, duration, subseed):
        r = random.Random(subseed)
        try:
            undo = self.seatcap_fault(kind, r, duration)
            if undo == "node":
                undo = self.node.inject(kind, r, duration)
            if undo:
                self.stopping.wait(duration)
                undo()
        except Exception as e:  # a fault that cannot be done is said, never hidden
            self.rec.note(f"fault {kind} at {at:.0f}s failed: {e!r}")

    def scheduler(self):
        threads = []
        for at, kind, duration, subseed in self.schedule:
            delay = self.rec.start + at - time.monotonic()
            if self.stopping.wait(max(0.0, delay)):
                break
            t = threading.Thread(target=self.run_fault, args=(at, kind, duration, subseed), daemon=True)
            t.start()
            threads.append(t)
        for t in threads:
            t.join()

    # ---- the watchers ----
    def prober(self):
        targets = [("agent " + p, AGENT_PORT, p) for p in ("/monitor", "/nodePush", "/metrics")]
        targets.append(("seatcap /metrics", self.seatcap.port, "/metrics"))
        while not self.stopping.wait(1.0):
            for name, port, path in targets:
                status, _, took = http("GET", port, path, timeout=10)
                self.rec.sample(name, took)
                self.rec.check("endpoints answered within 1 s", status == 200 and took <= 1.0,
                               f"{name}: status {status} after {took:.3f}s, load {load()}")

    def seatcap_log(self):
        """Follows seatcap's log for the outages it declares itself."""
        marks = [(b"redis store unavailable", "store", True), (b"redis store available again", "store", False),
                 (b"srs api unavailable", "api", True), (b"srs api available again", "api", False)]
        with open(os.path.join(self.work, "seatcap.log"), "rb") as f:
            partial = b""
            while not self.stopping.is_set():
                data = f.read()
                if not data:
                    time.sleep(0.2)
                    continue
                lines = (partial + data).split(b"\n")
                partial = lines.pop()
                for line in lines:
                    for mark, what, down in marks:
                        if mark in line:
                            self.srs.declared(what, down)
                            self.declared[what + (" down" if down else " back")] = \
                                self.declared.get(what + (" down" if down else " back"), 0) + 1

    def checker(self):
        while not self.stopping.wait(5.0):
            self.node.check_pushes()
            self.node.check_status()
            self.node.check_log()
            self.srs.judge_pending()
            if not self.srs.exempt_now():
                served = self.srs.served_too_long()
                self.rec.check("refused sessions SRS serves are ended", not served,
                               f"{len(served)} refused sessions served past {SERVED_AFTER_REFUSAL:g} s "
                               f"({' '.join(served[:3])})")

    def cap_watch(self):
        """Once a second, every stream over its cap against the bound the
        README writes for the event going on."""
        while not self.stopping.wait(1.0):
            bad, most = self.srs.cap_check()
            self.max_over_cap = max(self.max_over_cap, most)
            if self.expect_kicks:
                self.rec.check("streams over their cap within the written bounds", not bad,
                               f"{len(bad)} streams over their cap past the bound: {'; '.join(bad[:3])}")
            elif bad:
                self.rec.note(f"over the cap past the bound: {'; '.join(bad[:3])}")

    def snapshot(self):
        return {"tavro": usage(self.node.agent.pid), "seatcap": usage(self.seatcap.proc.pid),
                "redis clients": self.cluster.clients()}

    def run(self):
        self.setup()
        watchers = [threading.Thread(target=f, daemon=True) for f in (self.prober, self.checker, self.seatcap_log, self.cap_watch)]
        for w in watchers:
            w.start()
        sched = threading.Thread(target=self.scheduler, daemon=True)
        sched.start()
        time.sleep(max(0.0, self.rec.start + self.warmup - time.monotonic()))
        self.warm = self.snapshot()
        self.rec.say(f"warm-up over: {self.warm}")
        total = self.minutes * 60
        sched.join(timeout=max(0.0, self.rec.start + total - self.cooldown - time.monotonic()))
        sched.join()  # the last fault's undo
        self.restore()
        self.rec.say("faults over, cooling down")
        time.sleep(max(45.0, self.rec.start + total - time.monotonic()))
        self.stopping.set()
        self.end = self.snapshot()
        self.final_checks()
        self.srs.end()
        self.srs.judge_pending(settle=0)
        self.node.check_log(final=True)

    def restore(self):
        """Back to the warm-up's settings, so the end compares like with like."""
        self.seatcap.settings = dict(self.seatcap.initial)
        self.srs.set_cap(self.seatcap.settings["max_clients_per_stream"])
        self.srs.exempt(0, "restore")
        self.seatcap.reload()
        self.node.write_config(self.node.config)

    def final_checks(self):
        bounds = {"fds": lambda w: w * 1.25 + 10, "threads": lambda w: w * 1.25 + 4,
                  "rss": lambda w: w * 1.5 + 20 * 1024}
        for daemon, proc in (("tavro", self.node.agent), ("seatcap", self.seatcap.proc)):
            w, e = self.warm[daemon], self.end[daemon]
            if proc.poll() is not None:
                self.rec.check("daemons alive to the end", False, f"{daemon} ended with status {proc.returncode}")
                continue
            self.rec.check("daemons alive to the end", True)
            if not w or not e:
                self.rec.check("daemons alive to the end", False, f"{daemon} is gone")
                continue
            for k, bound in bounds.items():
                self.rec.check("resources back within bound", e[k] <= bound(w[k]),
                               f"{daemon} {k}: {w[k]} after warm-up, {e[k]} at the end")
        w, e = self.warm["redis clients"], self.end["redis clients"]
        if w is not None and e is not None:
            self.rec.check("resources back within bound", e <= w + 4,
                           f"Redis clients: {w} after warm-up, {e} at the end")
        self.node.check_status(final=True)
        daemons = {self.node.agent.pid, self.seatcap.proc.pid}
        zombies = [(pid, argv) for pid, ppid, state, argv in processes() if state == "Z" and ppid in daemons]
        self.rec.check("no zombie processes", not zombies, f"zombies {zombies}")
        left = self.node.leftovers() + self.seatcap.leftovers()
        self.rec.check("no leftover files outside logs/", not left, f"left beside the daemons: {left}")

    def table(self):
        rec = self.rec
        out = ["", "faults injected by kind:"]
        for kind in sorted(set(rec.faults) | set(rec.skipped)):
            if kind in rec.skipped:
                out.append(f"  {kind:28} skipped: {rec.skipped[kind]}")
            else:
                out.append(f"  {kind:28} {rec.faults[kind]}")
        out += ["", "invariant checks:", f"  {'invariant':46} {'made':>8} {'violated':>9}"]
        for inv in sorted(rec.checks):
            out.append(f"  {inv:46} {rec.checks[inv]:8} {rec.violations.get(inv, 0):9}")
        out += ["", "daemons (after warm-up -> at the end; bound: fds 1.25x+10, threads 1.25x+4, RSS 1.5x+20 MiB):"]
        for daemon in ("tavro", "seatcap"):
            w, e = self.warm.get(daemon) or {}, (self.end or {}).get(daemon) or {}
            fmt = lambda u: (f"{u.get('fds', '?')} fds, {u.get('threads', '?')} threads, "
                             f"{u.get('rss', 0) / 1024:.1f} MiB")
            out.append(f"  {daemon:8} {fmt(w)} -> {fmt(e)}")
        out.append(f"  Redis clients on the primary: {self.warm.get('redis clients')} -> "
                   f"{(self.end or {}).get('redis clients')}")
        out += ["", f"  {'latency':26} {'count':>7} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}"]
        for name in sorted(rec.latency):
            v = rec.latency[name]
            scale = 1 if name == "status report gap" else 1000
            unit = " (s)" if scale == 1 else ""
            out.append(f"  {name + unit:26} {len(v):7} {percentile(v, 0.5) * scale:8.1f} "
                       f"{percentile(v, 0.99) * scale:8.1f} {max(v) * scale:8.1f}")
        out.append(f"\n  seatcap answers: {dict(sorted(self.srs.answers.items()))}; kicks asked of SRS: "
                   f"{self.srs.kicks}; admitted after a listing showed them first: {self.srs.adopted_first}; most viewers one stream was over its cap: {self.max_over_cap}")
        for kinds, (longest, most) in self.srs.over_summary().items():
            out.append(f"  over the cap during {kinds}: longest {longest:.1f} s, most {most} viewers")
        out.append(f"  outages seatcap declared (log lines): {dict(sorted(self.declared.items()))}")
        for n in rec.notes:
            out.append(f"  note: {n}")
        checks, violations = rec.total()
        out.append(f"soak: {checks} checks, {violations} violations, seed {self.seed}")
        print("\n".join(out), flush=True)
        return violations

    def cleanup(self):
        self.stopping.set()
        try:
            self.srs.end()
        except AttributeError:
            pass
        self.children.end_all()
        if hasattr(self, "node"):
            self.node.cleanup()
        if os.environ.get("SOAK_KEEP") == "1":
            print(f"kept {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    soak = Soak(sys.argv[1])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    violations = 1
    try:
        soak.end = None
        soak.warm = {}
        soak.run()
        violations = soak.table()
    finally:
        soak.cleanup()
    sys.exit(1 if violations else 0)


if __name__ == "__main__":
    main()
