"""A model of one SRS server in front of seatcap: viewers start and stop,
each listed in SRS's HTTP API before its hook is sent (as SRS does), RTMP
players unlisted at once when refused or gone, HLS sessions (refused or
gone) listed 20 to 30 s longer and then stopped, restarts with a new
service id that drop every player without a hook. Its API answers
GET /api/v1/vhosts/, GET /api/v1/clients/?start=&count= paged as SRS pages
them, and DELETE /api/v1/clients/<id>.

The cap check: seatcap may admit a new viewer only while fewer than the cap
of its stream's other viewers are known to it: those admitted before the
viewer's hook was sent and still playing, and any session SRS has listed
for 12 s (two listings) that it did not refuse. A viewer that a listing may have shown before its
hook arrived is not judged (seatcap adopts every listed player). Within an exempt window (a store outage, a
restart, a change of store, a store outage seatcap declares in its log,
and 12 s after each) fail-open and the
20-second rule let more in, as documented. The API away is no such window
for admissions: seatcap holds every place through a gap shorter than
srs_api_hold (300 s), far longer than the soak's; it is one for the streams
back within their cap, as a player can be ended only through the API."""
import heapq
import json
import random
import string
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

from common import http, load

SEEN = 12.0  # two of seatcap's 5-second listings
# A refused HLS session SRS serves anyway (its player chose its own hls_ctx)
# is ended at the second listing begun after the refusal: two ticks, a
# listing of at most 4 s, and a second for the soak's own checks.
SERVED_AFTER_REFUSAL = 15.0
# A stream over its cap is brought back by the next listing: one 5-s tick
# and a listing of at most 4 s, and a second of the soak's own sampling.
MENDED = 5.0 + 4.0 + 1.0
# What each event lets a stream go over its cap, as seatcap's README writes
# it in "The cap as a guarantee": how long past the event's end a stream may
# stay over, and how many viewers more it may have (None: every start
# meanwhile; "lowered": the cap a reload took away). With no event going on,
# a stream may be over until the next listing by the players SRS listed
# before their hook (a listing adopts them).
ROWS = {
    # Redis away, fail-open: the outage, then one tick. A restart is such an
    # outage; a failover is one until the promotion.
    "redis_freeze": (MENDED, None),
    "redis_restart_empty": (MENDED, None),
    "redis_failover": (MENDED, None),
    "store": (MENDED, None),  # an outage seatcap declared itself
    # SRS API away within srs_api_hold: no one more; only the kicks of a
    # stream over for another cause wait for the API. A restart of SRS ends
    # its players and its API is away meanwhile.
    "srs_api_away": (MENDED, 0),
    "api": (MENDED, 0),
    "srs_restart": (MENDED, 0),
    # A lowered cap: the next listing ends the newest above it.
    "seatcap_hup_cap": (MENDED, "lowered"),
    # Another store (and the soak's return to its first settings): no row
    # of its own; taken as a store outage.
    "seatcap_hup_store": (MENDED, None),
    "restore": (MENDED, None),
}


class Viewer:
    __slots__ = ("id", "stream", "hls", "listed_at", "admitted_at", "gone", "killed", "refused", "cap_at",
                 "served_at", "adopted")

    def __init__(self, cid, stream_, hls, now):
        self.id, self.stream, self.hls = cid, stream_, hls
        self.listed_at, self.admitted_at, self.gone, self.killed = now, None, False, False
        self.refused, self.cap_at = False, 0
        self.served_at = None  # refused, yet served by SRS from then on
        self.adopted = False  # a listing showed it before its hook came


class Srs:
    def __init__(self, rec, seed, hook_port, streams, rate, hls_share):
        self.rec = rec
        self.rnd = random.Random(seed)
        self.hook_port = hook_port
        self.streams = [f"v{j}" for j in range(streams)]
        self.rate = rate
        self.hls_share = hls_share
        self.lock = threading.Lock()
        self.listed = {}  # id -> Viewer
        self.by_stream = {}  # hook key -> set of Viewer
        self.service = self.new_id()
        self.away = None  # None, or how the API fails: "503", "close"
        self.cap = 1
        self.cap_changed = (0.0, 1, 1)
        # [start, end] of each exempt window, the one seatcap has declared
        # and not yet ended open (end infinite).
        self.windows = []
        self.api_windows = []  # the API away: no kicks, admissions still judged
        self.open = {}  # what seatcap has said is away -> its window
        # [kind, start, end, viewers a lowered cap took away] of every event
        # that lets a stream go over its cap, and each stream's spell over it.
        self.events = []
        self.open_events = {}
        self.spells = {}  # hook key -> {"since", "most", "told", "kinds"}
        self.over_by_kind = {}  # the events of a spell -> (longest s, most viewers)
        self.pending = []  # admissions judged once seatcap's log has caught up
        self.last_listing = 0.0
        self.adopted_first = 0  # admitted as listed players a listing put back before their hook
        self.queue = []  # (due, seq, action, viewer)
        self.seq = 0
        self.cv = threading.Condition(self.lock)
        self.stop = False
        self.kicks = 0
        self.answers = {}
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self.handler())
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def new_id(self):
        return "".join(self.rnd.choice(string.ascii_lowercase + string.digits) for _ in range(8))

    @staticmethod
    def key(v):
        return f"__defaultVhost__/live/{v.stream}" + (".m3u8" if v.hls else "")

    # ---- the API ----
    def handler(srs):
        class H(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def send(self, body):
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def fail(self):
                if srs.away == "close":
                    self.close_connection = True
                    return True
                if srs.away:
                    self.send_response(503)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return True
                return False

            def do_GET(self):
                if self.fail():
                    return
                u = urlparse(self.path)
                head = {"code": 0, "server": "vid-soak0001", "service": srs.service, "pid": "4242"}
                if u.path == "/api/v1/vhosts/":
                    head["vhosts"] = [{"id": "vid-vhost001", "name": "__defaultVhost__", "enabled": True,
                                       "clients": len(srs.listed), "streams": len(srs.streams)}]
                    return self.send(head)
                if u.path == "/api/v1/clients/":
                    q = parse_qs(u.query)
                    start = int(q.get("start", ["0"])[0])
                    count = max(10, int(q.get("count", ["10"])[0]))
                    with srs.lock:
                        now = time.monotonic()
                        srs.last_listing = now
                        rows = sorted(srs.listed.values(), key=lambda v: v.id)[start:start + count]
                        head["clients"] = [srs.row(v, now) for v in rows]
                    return self.send(head)
                self.send({"code": 1002})

            def do_DELETE(self):
                if self.fail():
                    return
                cid = self.path.rstrip("/").rsplit("/", 1)[-1]
                with srs.lock:
                    v = srs.listed.get(cid)
                    if v:
                        srs.kicks += 1
                        v.killed = True
                        srs.unlist(v)
                        srs.later(0, "hook_stop", v)
                self.send({"code": 0} if v else {"code": 2049})

            def log_message(self, *a):
                pass
        return H

    def row(self, v, now):
        return {"id": v.id, "vhost": "vid-vhost001", "stream": "vid-" + v.stream, "ip": "127.0.0.1",
                "pageUrl": "", "swfUrl": "", "tcUrl": "http://127.0.0.1/live" if v.hls else "rtmp://127.0.0.1:1935/live",
                "url": f"/live/{v.stream}", "name": v.stream + (".m3u8" if v.hls else ""),
                "type": "hls-play" if v.hls else "rtmp-play", "publish": False,
                "alive": round(now - v.listed_at, 2),
                "send_bytes": 1000 + (int((now - v.served_at) * 100000) if v.served_at else 0), "recv_bytes": 100,
                "kbps": {"recv_30s": 0, "send_30s": 0}}

    # ---- the model (callers hold self.lock where noted) ----
    def unlist(self, v):  # under lock
        if self.listed.pop(v.id, None) is not None:
            self.by_stream[self.key(v)].discard(v)
        v.gone = True

    def later(self, delay, action, v):  # under lock
        self.seq += 1
        heapq.heappush(self.queue, (time.monotonic() + delay, self.seq, action, v))
        self.cv.notify()

    def body(self, action, v):
        return json.dumps({"server_id": "vid-soak0001", "service_id": self.service, "action": action,
                           "client_id": v.id, "ip": "127.0.0.1", "vhost": "__defaultVhost__", "app": "live",
                           "stream": v.stream + (".m3u8" if v.hls else ""),
                           "tcUrl": "rtmp://127.0.0.1:1935/live", "param": "",
                           "stream_url": f"/live/{v.stream}", "stream_id": "vid-" + v.stream}).encode()

    def hook(self, route, v):
        status, _, took = http("POST", self.hook_port, "/api/v1/" + route, self.body(
            "on_play" if route == "on_start" else "on_stop", v), timeout=10)
        self.rec.sample("seatcap " + route, took)
        self.rec.check("seatcap callbacks answered within 1 s", status > 0 and took <= 1.0,
                       f"{route} of {v.id} on {self.key(v)}: status {status} after {took:.3f}s, load {load()}")
        with self.lock:
            self.answers[status] = self.answers.get(status, 0) + 1
        return status

    def start_viewer(self, rnd):
        now = time.monotonic()
        with self.lock:
            v = Viewer(self.new_id(), rnd.choice(self.streams), rnd.random() < self.hls_share, now)
            self.listed[v.id] = v  # listed before its hook, as SRS does
            self.by_stream.setdefault(self.key(v), set()).add(v)
        sent = time.monotonic()
        status = self.hook("on_start", v)
        with self.lock:
            if v.gone:  # a restart or a kick while the hook was out
                return
            if status == 200:
                self.judge(v, sent)
                v.admitted_at = time.monotonic()
                v.cap_at = self.cap
                self.later(rnd.uniform(2, 40), "leave", v)
            elif v.hls:
                v.refused = True  # seatcap never counts a session it refused
                if rnd.random() < 0.1:  # a player that chose its own hls_ctx: served anyway
                    v.served_at = time.monotonic()
                    self.later(60, "hls_end", v)
                else:
                    self.later(25, "hls_end", v)  # a refused HLS session stays listed
            else:
                self.unlist(v)  # refused RTMP: no on_stop

    def judge(self, v, sent):  # under lock
        if self.last_listing >= v.listed_at:
            # A listing may have shown it while its hook was on the way: then
            # seatcap adopted it whatever the cap, and its hook is a repeat.
            self.adopted_first += 1
            v.adopted = True
            return
        cap = self.cap
        at, old, new = self.cap_changed
        if sent - at < 3:
            cap = max(old, new)
        others = [o for o in self.by_stream.get(self.key(v), ()) if o is not v and not o.refused and (
            (o.admitted_at is not None and o.admitted_at < sent) or sent - o.listed_at >= SEEN)]
        if len(others) >= cap:
            self.pending.append((sent, time.monotonic(), f"{v.id} admitted on {self.key(v)} with "
                                 f"{len(others)} others present, cap {cap}"))
        else:
            self.pending.append((sent, time.monotonic(), None))

    def exempt_at(self, t0, t1):  # under lock
        return any(s <= t1 and t0 <= e + SEEN for s, e in self.windows)

    def judge_pending(self, settle=2.0):
        """Admissions older than `settle` seconds, by then seen against every
        outage seatcap declared around them."""
        now = time.monotonic()
        with self.lock:
            ready = [p for p in self.pending if now - p[1] >= settle]
            self.pending = [p for p in self.pending if now - p[1] < settle]
            verdicts = [(what, self.exempt_at(sent, answered)) for sent, answered, what in ready]
        for what, exempt in verdicts:
            if not exempt:
                self.rec.check("seatcap admits within the cap", what is None, what)

    def exempt_now(self):
        """Whether a stream over its cap now is excused: an exempt window, or
        the API away (seatcap cannot end a player without it)."""
        with self.lock:
            now = time.monotonic()
            return self.exempt_at(now, now) or any(s <= now <= e + SEEN for s, e in self.api_windows)

    def run_action(self, action, v):
        if action == "leave":
            with self.lock:
                if v.gone:
                    return
                if v.hls:  # SRS gives up an HLS session 20 to 30 s after its last request
                    self.later(self.rnd.uniform(20, 30), "hls_end", v)
                    return
                self.unlist(v)
            self.hook("on_stop", v)
        elif action == "hls_end":
            with self.lock:
                if v.gone:
                    return
                self.unlist(v)
            self.hook("on_stop", v)
        elif action == "hook_stop":
            self.hook("on_stop", v)

    def worker(self, seed):
        rnd = random.Random(seed)
        while True:
            with self.lock:
                while not self.stop and (not self.queue or self.queue[0][0] > time.monotonic()):
                    wait = self.queue[0][0] - time.monotonic() if self.queue else 0.5
                    self.cv.wait(max(0.001, min(wait, 0.5)))
                if self.stop:
                    return
                _, _, action, v = heapq.heappop(self.queue)
            if action == "start":
                self.start_viewer(rnd)
            else:
                self.run_action(action, v)

    def pacer(self):
        """Starts `rate` viewers a second, evenly."""
        gap = 1.0 / self.rate
        due = time.monotonic()
        while not self.stop:
            due += gap
            with self.lock:
                self.later(max(0.0, due - time.monotonic()), "start", None)
            time.sleep(max(0.0, due - time.monotonic()))

    def run(self, workers):
        for i in range(workers):
            threading.Thread(target=self.worker, args=(self.rnd.random(),), daemon=True).start()
        threading.Thread(target=self.pacer, daemon=True).start()

    def end(self):
        with self.lock:
            self.stop = True
            self.cv.notify_all()

    # ---- faults ----
    def exempt(self, seconds, kind, kicks_only=False, lasts=None):
        """An exempt window of `seconds` from now, and the event `kind` that
        lasts `lasts` (the window); the event is returned, to be ended."""
        with self.lock:
            now = time.monotonic()
            (self.api_windows if kicks_only else self.windows).append([now, now + seconds])
            self.events.append([kind, now, now + (seconds if lasts is None else lasts), 0])
            return self.events[-1]

    def declared(self, what, down):
        """seatcap says its store or the SRS API is away, or back: an outage
        of its own judgement (a slow Redis under load counts) exempts like
        one the soak made."""
        with self.lock:
            now = time.monotonic()
            if down and what not in self.open:
                # Its line comes a moment after the first reply it shaped.
                self.open[what] = [now - 1.0, float("inf")]
                # Places are held through an API gap: only kicks wait for it.
                (self.api_windows if what == "api" else self.windows).append(self.open[what])
                self.open_events[what] = [what, now - 1.0, float("inf"), 0]
                self.events.append(self.open_events[what])
            elif not down and what in self.open:
                self.open.pop(what)[1] = now
                self.open_events.pop(what)[2] = now

    def set_cap(self, cap):
        with self.lock:
            now = time.monotonic()
            self.cap_changed = (now, self.cap, cap)
            self.events.append(["seatcap_hup_cap", now, now, max(0, self.cap - cap)])
            self.cap = cap

    def restart(self, seconds):
        """SRS restarts: every player gone without a hook, a new service id,
        the API away meanwhile."""
        with self.lock:
            for v in list(self.listed.values()):
                self.unlist(v)
            self.service = self.new_id()
            self.away = "close"
        time.sleep(seconds)
        with self.lock:
            self.away = None

    def served_too_long(self):
        """Refused sessions SRS has served for longer than seatcap's bound,
        with no exempt window or API outage since their refusal."""
        with self.lock:
            now = time.monotonic()
            return [v.id for v in self.listed.values()
                    if v.served_at is not None and now - v.served_at > SERVED_AFTER_REFUSAL
                    and not self.exempt_at(v.served_at, now)
                    and not any(st <= now and v.served_at <= e + SEEN for st, e in self.api_windows)]

    def allowance(self, since, now, admitted):  # under lock
        """Until when a stream over its cap since `since` may stay over, by
        how many viewers at most (None: any number), and the events that
        allow it."""
        until = since + MENDED
        allowed = sum(1 for v in admitted if v.adopted)
        kinds = []
        for kind, start, end, extra in self.events:
            if start > now or end + MENDED < since:
                continue
            longer, viewers = ROWS[kind]
            until = max(until, end + longer)
            if viewers is None:
                allowed = None
            elif allowed is not None:
                allowed += extra if viewers == "lowered" else viewers
            kinds.append(kind)
        return until, allowed, kinds

    def cap_check(self):
        """Each stream over its cap, measured against the bound of the event
        going on: the spells over it longer, or by more viewers, than that
        allows (each told once), and the most viewers any stream is over now."""
        with self.lock:
            now = time.monotonic()
            self.events = [e for e in self.events if e[2] + 300 > now]
            bad, most = [], 0
            for key, vs in self.by_stream.items():
                admitted = [v for v in vs if v.admitted_at is not None]
                over = len(admitted) - self.cap
                spell = self.spells.get(key)
                if over <= 0:
                    if spell:
                        self.end_spell(self.spells.pop(key), now)
                    continue
                most = max(most, over)
                if spell is None:
                    spell = self.spells[key] = {"since": now, "most": 0, "told": False, "kinds": set()}
                spell["most"] = max(spell["most"], over)
                until, allowed, kinds = self.allowance(spell["since"], now, admitted)
                spell["kinds"].update(kinds)
                if not spell["told"] and (now > until or (allowed is not None and over > allowed)):
                    spell["told"] = True
                    bad.append(f"{key} {over} over for {now - spell['since']:.1f}s, allowed "
                               f"{'any' if allowed is None else allowed} for {until - spell['since']:.1f}s "
                               f"({', '.join(sorted(set(kinds))) or 'no event'})")
            return bad, most

    def end_spell(self, spell, now):  # under lock
        kinds = ", ".join(sorted(spell["kinds"])) or "no event"
        longest, most = self.over_by_kind.get(kinds, (0.0, 0))
        self.over_by_kind[kinds] = (max(longest, now - spell["since"]), max(most, spell["most"]))

    def over_summary(self):
        with self.lock:
            now = time.monotonic()
            for spell in self.spells.values():
                self.end_spell(spell, now)
            self.spells.clear()
            return dict(sorted(self.over_by_kind.items()))
