#!/usr/bin/env bash
# One push log written at BENCH_RATE (50,000) lines a second for
# BENCH_SECONDS (25): the built agent's resident memory before and after, and
# what /metrics says it let go. The agent ends every push its list does not
# hold, so run this in process and network namespaces of its own:
#   unshare --pid --fork --mount-proc --net bash -c 'ip link set lo up; bash bench/monitor/flood.sh build-bench'
# $1: the build folder, $2: the level of the agent's log (1 by default, so
# that the line copies of the log writer do not count).
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
level=${2:-1}
src=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${BENCH_SECONDS:-25}
rate=${BENCH_RATE:-50000}

work=$(mktemp -d)
pids=()
cleanup() {
  exec 2>/dev/null
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  pkill -9 -f "$work/ffmpeg_live" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/logs"
ln -s "$build/bin/tavro" "$work/tavro"
printf '#!/bin/sh\nwhile :; do sleep 3600; done\n' > "$work/ffmpeg_live"
chmod +x "$work/ffmpeg_live"
echo '{"errorCode":0,"desc":"","data":[{"updateTime":1,"id":1,"status":1,"name":"flood","source":"rtmp://127.0.0.1:1/src/s","stationUrl":"rtmp://127.0.0.1:1/live/flood"}]}' \
  > "$work/list.json"
python3 "$src/tests/e2e/push_portal.py" "$work/list.json" "$work/portal.port" & pids+=($!)
while [ ! -f "$work/portal.port" ]; do sleep 0.1; done
cat > "$work/config.json" <<JSON
{"host":"bench","portalApi":"http://127.0.0.1:$(cat "$work/portal.port")","tgEnable":0,"logLevel":$level,"signSecret":"benchSecret01"}
JSON
"$work/tavro" > /dev/null 2>&1 & agent=$!; pids+=($agent)
rss_of() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
until curl -s http://127.0.0.1:9091/monitor | grep -q flood; do sleep 0.2; done
sleep 2
before=$(rss_of "$agent")

python3 - "$work/logs/1_flood.log" "$rate" "$seconds" <<'PY'
import sys, time
path, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
line = "[h264 @ 0x55d1c0a8] frame=  100 fps= 25 q=-1.0 size=1024kB time=00:00:04.00 speed=1.01x {}\n"
start = time.monotonic()
n = 0
with open(path, "a", buffering=1 << 20) as f:
    while time.monotonic() - start < seconds:
        due = int((time.monotonic() - start) * rate)
        f.write("".join(line.format(i) for i in range(n, due)))
        f.flush()
        n = due
        time.sleep(0.01)
print(f"wrote {n} lines in {time.monotonic() - start:.1f} s")
PY
sleep 1
after=$(rss_of "$agent")
dropped=$(curl -s http://127.0.0.1:9091/metrics | awk '/^tavro_monitor_lines_dropped_total/ {print $2}')
echo "resident memory: $((before / 1024)) MiB before, $((after / 1024)) MiB after (grew $(((after - before) / 1024)) MiB); lines dropped: ${dropped:-none counted}"
