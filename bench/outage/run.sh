#!/usr/bin/env bash
# The built agent through the two events that load a node most, with
# BENCH_STREAMS (2,000 by default) fake pushes that write two progress lines
# a second: first the portal's list grows from nothing to all of them in one
# poll, then every source fails at once. For each: the p99 and the longest
# answer of /monitor, /nodePush and /metrics, the longest gap between two
# status reports to the portal, and how long until every push was started
# (the list) or every stream faulted, killed and restarted (the outage).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
here=$(cd "$(dirname "$0")" && pwd)
streams=${BENCH_STREAMS:-2000}
port=9091

work=$(mktemp -d)
pids=()
cleanup() {
  exec 2>/dev/null  # no job-control notices for the processes ended here
  touch "$work/stop"
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  # The fake pushes are detached children of the agent's shells.
  pkill -9 -f "^$work/ffmpeg_live" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mono() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
pushes() { pgrep -c -f "^$work/ffmpeg_live" || true; }
since() { tail -c +"$(($1 + 1))" "$work/agent.out"; }

mkdir -p "$work/logs"
ln -s "$build/bin/tavro" "$work/tavro"
ln -s "$build/bin/fake_push" "$work/ffmpeg_live"
echo '{"errorCode": 0, "desc": "", "data": []}' > "$work/list.json"
python3 - "$streams" > "$work/full.json" <<'PY'
import json, sys
n = int(sys.argv[1])
data = [{"updateTime": 1, "id": i, "status": 1, "name": f"bench{i}",
         "source": f"rtmp://127.0.0.1:1/src/s{i}",
         "stationUrl": f"rtmp://127.0.0.1:1/live/bench{i}"} for i in range(n)]
print(json.dumps({"errorCode": 0, "desc": "", "data": data}))
PY
python3 "$src/tests/e2e/push_portal.py" "$work/list.json" "$work/portal.port" "$work/status.log" &
pids+=($!)
while [ ! -f "$work/portal.port" ]; do sleep 0.1; done
cat > "$work/config.json" <<JSON
{"host":"bench","portalApi":"http://127.0.0.1:$(cat "$work/portal.port")","tgEnable":0,"logLevel":2,"signSecret":"benchSecret01"}
JSON
"$work/tavro" > "$work/agent.out" 2>&1 & agent=$!; pids+=($agent)
sleep 12

probe() {
  rm -f "$work/stop"
  python3 "$here/probe.py" "$port" "$work/probe.$1" "$work/stop" & pids+=($!)
}

# ---- the list grows from nothing to all streams in one poll ----
probe list
sleep 2
t0=$(mono)
cp "$work/full.json" "$work/list.tmp" && mv "$work/list.tmp" "$work/list.json"
started=""
for _ in $(seq 1 180); do
  sleep 1
  if [ "$(pushes)" -ge "$streams" ]; then started=$(mono); break; fi
done
sleep 10
touch "$work/stop"; sleep 1
t1=$(mono)

# Every monitor judged healthy before the sources fail.
healthy=0
for _ in $(seq 1 150); do
  healthy=$(curl -s "http://127.0.0.1:$port/monitor" | grep -c '"status": 1' || true)
  [ "$healthy" -ge "$streams" ] && break
  sleep 2
done

# ---- every source fails at once ----
probe outage
sleep 2
offset=$(stat -c %s "$work/agent.out")
t2=$(mono)
touch "$work/outage"
killed_at=""; restarted_at=""; faulted=0; restarted=0
for _ in $(seq 1 240); do
  sleep 1
  faulted=$(since "$offset" | grep -o 'checkStream() kill [a-z]*, streamName=bench[0-9]*' | sort -u | wc -l || true)
  restarted=$(since "$offset" | grep -c 'syncStream() 新开启推流=' || true)
  [ -z "$killed_at" ] && [ "$faulted" -ge "$streams" ] && killed_at=$(mono)
  [ -z "$restarted_at" ] && [ "$restarted" -ge "$streams" ] && restarted_at=$(mono)
  [ -n "$killed_at" ] && [ -n "$restarted_at" ] && break
done
sleep 5
touch "$work/stop"; sleep 1
t3=$(mono)
kills_ok=$(since "$offset" | grep -o 'checkStream() kill success, streamName=bench[0-9]*' | sort -u | wc -l || true)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$agent/status")

python3 - "$work" "$streams" "$t0" "${started:-none}" "$t1" "$t2" "${killed_at:-none}" \
  "${restarted_at:-none}" "$t3" "$healthy" "$faulted" "$kills_ok" "$restarted" "$rss" <<'PY'
import sys
(work, n, t0, started, t1, t2, killed, restarted, t3, healthy, faulted, kills_ok, restarts,
 rss) = sys.argv[1:]
n = int(n)
t0, t1, t2, t3 = map(float, (t0, t1, t2, t3))
status = [float(l) for l in open(f"{work}/status.log") if l.strip()]

def endpoints(name, a, b):
    rows = [l.split() for l in open(f"{work}/probe.{name}") if l.strip()]
    for path in ("/monitor", "/nodePush", "/metrics"):
        took = [float(r[2]) for r in rows if r[1] == path and a <= float(r[0]) <= b]
        failed = sum(1 for t in took if t < 0)
        ok = sorted(t for t in took if t >= 0)
        if not ok:
            print(f"  {path}: no answer")
            continue
        p99 = ok[min(len(ok) - 1, int(len(ok) * 0.99))] * 1000
        verdict = "met" if p99 < 100 and failed == 0 else "MISSED"
        print(f"  {path}: {len(took)} requests, p99 {p99:.1f} ms, longest {ok[-1]*1000:.1f} ms, "
              f"{failed} unanswered (goal p99 < 100 ms: {verdict})")
    inside = [t for t in status if a - 10 <= t <= b + 10]
    gaps = [y - x for x, y in zip(inside, inside[1:]) if y >= a and x <= b]
    worst = max(gaps) if gaps else float("inf")
    print(f"  status reports: {len([t for t in status if a <= t <= b])}, longest gap {worst:.1f} s "
          f"(goal <= 7 s: {'met' if worst <= 7 else 'MISSED'})")

def after(mark, base):
    return "never" if mark == "none" else f"{float(mark) - base:.1f} s"

print(f"list grows from 0 to {n} streams in one poll:")
print(f"  all {n} pushes running after {after(started, t0)} (goal < 60 s)")
endpoints("list", t0, t1)
print(f"every source of {n} streams fails at once ({healthy} judged healthy before):")
print(f"  {faulted} streams faulted and their kills done ({kills_ok} found a push) after "
      f"{after(killed, t2)}; {restarts} pushes restarted, all after {after(restarted, t2)} "
      f"(goal: all within 60 s)")
endpoints("outage", t2, t3)
print(f"  agent resident memory at the end: {int(rss)/1024:.0f} MiB")
PY
