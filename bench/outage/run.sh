#!/usr/bin/env bash
# The built agent through the two events that load a node most, with
# BENCH_STREAMS (2,000 by default) fake pushes that write two progress lines
# a second: first the portal's list grows from nothing to all of them in one
# poll, then every source fails at once. For each: the p99 and the longest
# answer of /monitor, /nodePush and /metrics, the longest gap between two
# status reports to the portal, and how long until every push was started
# (the list) or every stream faulted, killed and restarted (the outage).
# Each phase's figures are printed as soon as it ends.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
here=$(cd "$(dirname "$0")" && pwd)
streams=${BENCH_STREAMS:-2000}
port=9091

source "$here/node.sh"
since() { tail -c +"$(($1 + 1))" "$work/agent.out"; }
start_node 0
bench_list "$streams" > "$work/full.json"
sleep 12

# The figures of one phase, printed as soon as it ends: a run cut short
# still shows the phases it finished.
cat > "$work/figures.py" <<'PY'
import sys

work, phase, n, a, b = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
status = [float(l) for l in open(f"{work}/status.log") if l.strip()]
rows = [l.split() for l in open(f"{work}/probe.{phase}") if l.strip()]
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
PY
figures() { python3 "$work/figures.py" "$work" "$1" "$streams" "$2" "$3"; }
after() { if [ -n "$2" ]; then echo "$2 $1" | awk '{printf "%.1f s", $1 - $2}'; else echo never; fi; }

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
threads_list=$(threads)
sleep 10
touch "$work/stop"; sleep 1
t1=$(mono)
echo "list grows from 0 to $streams streams in one poll:"
echo "  all $streams pushes running after $(after "$t0" "$started") (goal < 60 s); $(pushes) now," \
  "agent threads $threads_list"
figures list "$t0" "$t1"
# Nothing fails in this phase: a push missing now was never started or was
# ended by someone else, another agent on the machine most likely.
[ "$(pushes)" -ge "$streams" ] ||
  echo "  NOT VALID: $(pushes) of $streams pushes run at the end of the phase"

# Every monitor judged healthy before the sources fail.
healthy=0
for _ in $(seq 1 150); do
  healthy=$(curl -s "http://127.0.0.1:$port/monitor" | grep -c '"status": 1' || true)
  [ "$healthy" -ge "$streams" ] && break
  sleep 2
done
echo "every source of $streams streams fails at once ($healthy judged healthy before):"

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
echo "  $faulted streams faulted and their kills done ($kills_ok found a push) after" \
  "$(after "$t2" "$killed_at"); $restarted pushes restarted, all after $(after "$t2" "$restarted_at")" \
  "(goal: all within 60 s)"
figures outage "$t2" "$t3"
echo "  agent resident memory at the end: $((rss / 1024)) MiB, threads $(threads)"
# The list never drops a stream: a push killed as not listed is another
# agent's, and that agent kills these pushes too.
foreign=$(grep -c 'syncStream() will kill' "$work/agent.out" || true)
[ "$foreign" -eq 0 ] || echo "  NOT VALID: $foreign pushes of another agent were seen on this machine"
