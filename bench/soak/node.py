"""The relay node's side of the soak: the agent in a folder of its own with
the fake pushes beside it, the portal and Telegram stand-ins, the faults
done to them, and the checks of pushes, status reports and log lines."""
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time

from common import free_port, http, processes, wait_port

AGENT_PORT = 9091  # fixed by the agent
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
# What may lie beside the agent besides logs/: its own files and the fakes'
# fault marks.
NODE_FILES = {"tavro", "ffmpeg_live", "config.json", "streams.json", "logs", "silent", "long", "faketime"}
STAMP = re.compile(rb"\d{4}[-/]\d\d[-/]\d\d \d\d:\d\d:\d\d ")
# A second line's start inside a line.
INNER = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (INFO|ERROR) : ")
# Lines the agent writes straight to standard output, without a time stamp.
UNSTAMPED = re.compile(rb"^(\w+\(\) |\xe8\xae\xbf\xe9\x97\xae\xe6\x96\x87\xe4\xbb\xb6 |#+ )")
# Records whose message holds line feeds by design: the stream list when it
# changes (indented JSON) and the alert text about to be sent (title, then
# text). Their further lines carry no stamp of their own.
MULTILINE = re.compile("(推流信息有更新|\\[TG\\] 准备发送消息)".encode())
CONTROL = re.compile(rb"[\x00-\x1f\x7f]")


def stream(i, version=1, name=None):
    return {"updateTime": version, "id": i, "status": 1, "name": name or f"soak{i}",
            "source": f"rtmp://127.0.0.1:1/src/s{i}",
            "stationUrl": f"rtmp://127.0.0.1:1/a{i}/soak{i}"}


class Node:
    def __init__(self, rec, rnd, src, build, work, children, streams, grow, root_faults):
        self.rec, self.rnd, self.src, self.children = rec, rnd, src, children
        self.dir = os.path.join(work, "node") + "/"
        self.work = work
        self.segments = os.path.join(work, "segments")
        self.base = streams
        self.grow = grow
        self.lock = threading.Lock()
        self.streams = {i: stream(i) for i in range(1, streams + 1)}
        # station -> monotonic time since which it may lack a push, or have a
        # stale one (listed, changed, dropped, its push stopped, the whole node
        # disturbed).
        self.settle = {}
        self.node_quiet_until = 0.0
        self.dropped = {}  # station -> time it left the list
        self.relisted = {}  # station -> time its record in the list last changed
        # While the portal fails, changes of the list since a little before
        # (the agent's last good poll) cannot have reached the agent.
        self.blind_from = None
        # (blind from, when a good poll has surely come) of the last portal fault
        self.last_blind = None
        self.push_bad_since = {}
        self.status_seen = 0
        self.status_last = None
        self.log_offset = 0
        self.log_partial = b""
        self.log_continuing = False
        self.tmpfs = False
        self.faketime = False
        os.makedirs(self.dir + "silent")
        os.makedirs(self.dir + "long")
        os.makedirs(self.segments)
        os.makedirs(self.dir + "logs")
        if root_faults and os.geteuid() == 0:
            self.tmpfs = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m,mode=0755", "tmpfs",
                                         self.dir + "logs"], capture_output=True).returncode == 0
        if not self.tmpfs:
            rec.skip("logs_disk_full", "needs root and a tmpfs mount" if root_faults else "SOAK_ROOT_FAULTS=0")
        shutil.copy(os.path.join(build, "bin", "tavro"), self.dir + "tavro")
        os.symlink(os.path.join(build, "bin", "fake_push"), self.dir + "ffmpeg_live")
        self.faketime = os.path.exists(FAKETIME)
        if not self.faketime:
            rec.skip("wall_clock_step", "libfaketime not installed")
        self.write_clock("+0")

    # ---- peers ----
    def start(self):
        self.list_file = os.path.join(self.work, "list.json")
        self.publish()
        self.status_log = os.path.join(self.work, "status.log")
        open(self.status_log, "w").close()
        self.children.start(["python3", os.path.join(self.src, "tests/e2e/push_portal.py"), self.list_file,
                             os.path.join(self.work, "portal.port"), self.status_log],
                            os.path.join(self.work, "portal.out"))
        self.alerts = os.path.join(self.work, "alerts")
        self.children.start(["python3", os.path.join(self.src, "demo/telegram.py"), self.alerts,
                             os.path.join(self.work, "telegram.port")], os.path.join(self.work, "telegram.out"))
        self.portal_port = self.read_port("portal.port")
        self.telegram_port = self.read_port("telegram.port")
        self.config = {"host": "soak", "portalApi": f"http://127.0.0.1:{self.portal_port}", "tgEnable": 1,
                       "tgToken": "123456:soak-token", "tgChatID": "-100", "tgFreq": 30, "logLevel": 2,
                       "signSecret": "soakSecret012", "segmentPath": self.segments,
                       "tgApi": f"http://127.0.0.1:{self.telegram_port}"}
        self.write_config(self.config)
        env = dict(os.environ, FAKE_PUSH_SEGMENTS=self.segments)
        if self.faketime:
            env.update(LD_PRELOAD=FAKETIME, FAKETIME_TIMESTAMP_FILE=self.dir + "faketime",
                       FAKETIME_CACHE_DURATION="1", FAKETIME_DONT_FAKE_MONOTONIC="1", DONT_FAKE_MONOTONIC="1",
                       FAKETIME_DONT_RESET="1", NO_FAKE_STAT="1")
        self.agent_out = os.path.join(self.work, "agent.out")
        self.agent = self.children.start([self.dir + "tavro"], self.agent_out, cwd=self.dir, env=env)
        if not wait_port(AGENT_PORT, 30):
            raise SystemExit("the agent did not listen on 9091; see " + self.agent_out)

    def read_port(self, name):
        path = os.path.join(self.work, name)
        for _ in range(200):
            if os.path.exists(path):
                return int(open(path).read())
            time.sleep(0.05)
        raise SystemExit(f"{name} never appeared")

    def write_config(self, cfg, raw=None):
        tmp = self.dir + "config.json.new"
        with open(tmp, "w") as f:
            f.write(raw if raw is not None else json.dumps(cfg))
        os.replace(tmp, self.dir + "config.json")

    def write_clock(self, offset):
        with open(self.dir + "faketime.new", "w") as f:
            f.write(offset + "\n")
        os.replace(self.dir + "faketime.new", self.dir + "faketime")

    def publish(self):
        body = json.dumps({"errorCode": 0, "desc": "", "data": list(self.streams.values())})
        with open(self.list_file + ".new", "w") as f:
            f.write(body)
        os.replace(self.list_file + ".new", self.list_file)

    def portal_fault(self, word, rest=b""):
        path = self.list_file + ".fault"
        if word is None:
            if os.path.exists(path):
                os.unlink(path)
            return
        with open(path + ".new", "wb") as f:
            f.write(word.encode() + b" " + rest)
        os.replace(path + ".new", path)

    # ---- faults, each (kind, seconds it lasts) drawn from the schedule's generator ----
    def quiet(self, stations, seconds, listing=False):
        """These stations may lack their push for `seconds` plus the 60 s the
        promise allows; `listing`: because their record in the list changed."""
        now = time.monotonic()
        with self.lock:
            for s in stations:
                self.settle[s] = max(self.settle.get(s, 0), now + seconds)
                if listing:
                    self.relisted[s] = now

    def quiet_all(self, seconds):
        with self.lock:
            self.node_quiet_until = max(self.node_quiet_until, time.monotonic() + seconds)

    def station_ids(self):
        with self.lock:
            return sorted(self.streams)

    def inject(self, kind, r, duration):
        """Starts fault `kind`; returns what undoes it (or None)."""
        ids = self.station_ids()
        if kind == "source_fail":
            share = r.choice(["one", "tenth", "all"])
            chosen = ids if share == "all" else r.sample(ids, max(1, len(ids) // 10) if share == "tenth" else 1)
            names = ["all"] if share == "all" else [f"s{i}" for i in chosen]
            for n in names:
                open(self.dir + "silent/" + n, "w").close()
            self.quiet([stream(i)["stationUrl"] for i in chosen], duration)
            self.rec.fault(kind, f"{share} ({len(chosen)} streams) for {duration:.0f}s")

            def undo():
                for n in names:
                    try:
                        os.unlink(self.dir + "silent/" + n)
                    except OSError:
                        pass
            return undo
        if kind == "long_segment":
            i = r.choice(ids)
            open(self.dir + f"long/s{i}", "w").close()
            self.quiet([stream(i)["stationUrl"]], duration + 60)
            self.rec.fault(kind, f"soak{i} for {duration:.0f}s")
            return lambda: os.unlink(self.dir + f"long/s{i}")
        if kind == "push_kill9":
            pushes = self.pushes()
            if not pushes:
                return None
            victims = r.sample(sorted(pushes), min(len(pushes), r.choice([1, 1, 3, 10])))
            for pid in victims:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            self.quiet([pushes[p][0] for p in victims], 0)
            self.rec.fault(kind, f"{len(victims)} pushes")
            return None
        if kind in ("portal_500", "portal_hang", "portal_cut", "portal_garbage"):
            word = kind.split("_")[1]
            rest = b""
            if word == "garbage":
                rest = r.choice([b"\x00\xff\x1b[31m not json\n",
                                 rb'{"errorCode":1,"desc":"\u001b[31mred\n\r\u0007 text","data":[]}',
                                 b'{"errorCode":0,"desc":"","data":{"id":1}}',
                                 b'[' * 5000, b'{"errorCode":0,"desc":"","data":[{"id":"x"}]}'])
            with self.lock:
                now = time.monotonic()
                self.blind_from = now - 12  # a poll every 10 s
                # A change made while the portal was last away may not have
                # reached the agent in the short good spell since.
                if self.last_blind and now < self.last_blind[1]:
                    self.blind_from = min(self.blind_from, self.last_blind[0])
            self.portal_fault(word, rest)
            self.rec.fault(kind, f"for {duration:.0f}s")

            def heal():
                self.portal_fault(None)
                # What the list gained meanwhile reaches the agent with its
                # next good poll: within 10 s, or after a hanging poll has
                # given up (30 s) and the 10 s to the next one.
                healed = time.monotonic()
                until = healed + (40 if word == "hang" else 0)
                with self.lock:
                    for s, at in self.relisted.items():
                        if at >= self.blind_from:
                            self.settle[s] = max(self.settle.get(s, 0), until)
                    for s, at in self.dropped.items():
                        if at >= self.blind_from:
                            self.dropped[s] = until
                    self.last_blind = (self.blind_from, healed + (40 if word == "hang" else 12))
                    self.blind_from = None
            return heal
        if kind == "list_change":
            with self.lock:
                chosen = r.sample(sorted(self.streams), min(3, len(self.streams)))
                for i in chosen:
                    s = dict(self.streams[i])
                    if r.random() < 0.5:
                        s["updateTime"] += 1
                    else:
                        s["name"] = f"soak{i}-r{r.randrange(1000)}"
                    self.streams[i] = s
                self.publish()
            self.quiet([stream(i)["stationUrl"] for i in chosen], 0, listing=True)
            self.rec.fault(kind, f"{len(chosen)} streams changed or renamed")
            return None
        if kind == "list_grow":
            n = self.grow
            with self.lock:
                extra = [i for i in range(self.base + 1, self.base + n + 1)]
                for i in extra:
                    self.streams[i] = stream(i)
                self.publish()
            self.quiet([stream(i)["stationUrl"] for i in extra], 0, listing=True)
            self.rec.fault(kind, f"+{n} streams for {duration:.0f}s")

            def shrink():
                with self.lock:
                    for i in extra:
                        self.streams.pop(i, None)
                        self.dropped[stream(i)["stationUrl"]] = time.monotonic()
                    self.publish()
            return shrink
        if kind in ("log_delete", "log_truncate"):
            logs = [f for f in os.listdir(self.dir + "logs") if f.endswith(".log")]
            if not logs:
                return None
            chosen = r.sample(sorted(logs), min(len(logs), r.choice([1, 1, 5])))
            for f in chosen:
                try:
                    if kind == "log_delete":
                        os.unlink(self.dir + "logs/" + f)
                    else:
                        os.truncate(self.dir + "logs/" + f, 0)
                except OSError:
                    pass
            # A deleted log gets its push restarted 30 s later.
            ids = [int(f.split("_", 1)[0]) for f in chosen if f.split("_", 1)[0].isdigit()]
            self.quiet([stream(i)["stationUrl"] for i in ids], 30 if kind == "log_delete" else 0)
            self.rec.fault(kind, ", ".join(chosen))
            return None
        if kind == "wall_clock_step":
            step = r.choice([-7200, -3600, -600, 600, 3600, 5400])
            self.write_clock(f"{step:+d}")
            self.rec.fault(kind, f"{step:+d}s for {duration:.0f}s")
            return lambda: self.write_clock("+0")
        if kind in ("agent_hup_good", "agent_hup_broken"):
            if kind == "agent_hup_good":
                self.config["tgFreq"] = r.choice([10, 30, 60])
                self.config["tgWhitelist"] = r.choice(["", "nothing-matches", "soak1,"])
                self.write_config(self.config)
            else:
                self.write_config(None, raw=r.choice(['{"host": "soak", ', '', '{"host": 5}', '[]']))
            os.kill(self.agent.pid, signal.SIGHUP)
            self.rec.fault(kind)
            if kind == "agent_hup_broken":
                return lambda: self.write_config(self.config)
            return None
        if kind == "logs_disk_full":
            filler = self.dir + "logs/filler"
            try:
                with open(filler, "wb") as f:
                    chunk = b"\0" * (1 << 20)
                    while True:
                        f.write(chunk)
            except OSError:
                pass
            self.quiet_all(duration)
            self.rec.fault(kind, f"for {duration:.0f}s")

            def free():
                os.unlink(filler)
                self.quiet_all(0)
            return free
        if kind == "telegram_down":
            with open(self.alerts + ".down", "w") as f:
                f.write(r.choice(["502", "hang"]))
            self.rec.fault(kind, f"for {duration:.0f}s")
            return lambda: os.unlink(self.alerts + ".down")
        raise ValueError(kind)

    # ---- checks ----
    def pushes(self):
        """pid -> (station address, sync_version) of every fake push beside the agent."""
        out = {}
        me = self.dir + "ffmpeg_live"
        for pid, _, state, argv in processes():
            if argv and argv[0] == me and state != "Z":
                url = argv[-1]
                station, _, query = url.partition("?")
                m = re.search(r"sync_version=(-?\d+)", query)
                out[pid] = (station, int(m.group(1)) if m else None)
        return out

    def check_pushes(self):
        """Every listed stream has exactly one push of its current version, and
        no stream the portal dropped has one, each 60 s after whatever
        disturbed it last."""
        now = time.monotonic()
        running = {}
        for station, version in self.pushes().values():
            running.setdefault(station, []).append(version)
        with self.lock:
            listed = {s["stationUrl"]: s["updateTime"] for s in self.streams.values()}
            settle = dict(self.settle)
            node_quiet = self.node_quiet_until
            dropped = dict(self.dropped)
            relisted = dict(self.relisted)
            blind_from = self.blind_from
        for station, version in listed.items():
            if blind_from is not None and relisted.get(station, 0) >= blind_from:
                continue  # its change may not have reached the agent yet
            got = running.get(station, [])
            ok = got == [version]
            if ok:
                self.push_bad_since.pop(station, None)
                self.rec.check("one push per listed stream", True)
                continue
            since = max(self.push_bad_since.setdefault(station, now), settle.get(station, 0), node_quiet)
            if now - since > 60:
                self.rec.check("one push per listed stream", False,
                               f"{station}: pushes {got} for {now - self.push_bad_since[station]:.0f}s, listed version {version}")
                self.push_bad_since[station] = now  # once a minute per stream
            else:
                self.rec.check("one push per listed stream", True)
        for station, at in dropped.items():
            if station in listed or (blind_from is not None and at >= blind_from):
                continue
            if now - max(at, node_quiet) > 60:
                got = running.get(station, [])
                self.rec.check("no push for a dropped stream", not got,
                               f"{station}: {len(got)} pushes {now - at:.0f}s after the portal dropped it")
                if got:
                    with self.lock:
                        self.dropped[station] = now

    def check_status(self, final=False):
        """Status reports reach the portal at most 15 s apart (the last one
        too, counted at the end)."""
        with open(self.status_log) as f:
            times = [float(x) for x in f.read().split()]
        new = times[self.status_seen:]
        self.status_seen = len(times)
        now = time.monotonic()
        for t in new:
            if self.status_last is not None:
                gap = t - self.status_last
                self.rec.check("status reports <= 15 s apart", gap <= 15, f"status reports {gap:.1f}s apart")
                self.rec.sample("status report gap", gap)
            self.status_last = t
        if final and self.status_last is not None:
            gap = now - self.status_last
            self.rec.check("status reports <= 15 s apart", gap <= 15, f"no status report for the last {gap:.1f}s")
        elif self.status_last is not None and now - self.status_last > 15 and not new:
            # Counted once when the gap closes; said now so it is seen live.
            self.rec.say(f"no status report for {now - self.status_last:.0f}s")

    def check_log(self, final=False):
        """Every line of the agent's output whole, alone and free of control bytes."""
        with open(self.agent_out, "rb") as f:
            f.seek(self.log_offset)
            data = f.read()
        self.log_offset += len(data)
        data = self.log_partial + data
        lines = data.split(b"\n")
        self.log_partial = lines.pop()
        if final and self.log_partial:
            lines.append(self.log_partial)
        for line in lines:
            starts = bool(STAMP.match(line) or UNSTAMPED.match(line))
            if starts:
                self.log_continuing = bool(MULTILINE.search(line))
            if not starts and not self.log_continuing:
                self.rec.check("agent log lines whole", False, f"torn line {line[:160]!r}")
            elif INNER.search(line, 1):
                self.rec.check("agent log lines whole", False, f"two lines in one {line[:160]!r}")
            else:
                self.rec.check("agent log lines whole", True)
            self.rec.check("no control byte in agent log", not CONTROL.search(line), f"control byte in {line[:160]!r}")

    def leftovers(self):
        return sorted(set(os.listdir(self.dir)) - NODE_FILES)

    def cleanup(self):
        me = self.dir + "ffmpeg_live"
        for pid, _, _, argv in processes():
            if argv and argv[0] == me:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        if self.tmpfs:
            for _ in range(20):
                if subprocess.run(["umount", self.dir + "logs"], capture_output=True).returncode == 0:
                    break
                time.sleep(0.5)
