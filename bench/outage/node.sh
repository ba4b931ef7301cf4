# The node both outage scripts start, sourced by them: a work folder with
# the built agent and fake_push as its ffmpeg_live, a stand-in portal
# serving $work/list.json and logging status reports to $work/status.log,
# and the agent writing to $work/agent.out. Sets work, pids and agent; the
# lists are made with `bench_list N > FILE`.

# Any agent kills the pushes its list does not hold, so a second one on
# this machine would kill these, and this one the other's: the phases would
# never end and the other agent's run would be spoilt. A private PID
# namespace only hides the other's pushes from this agent, not these from
# the other.
if pgrep -f 'ffmpeg_live.*sync_version' > /dev/null; then
  echo "pushes of another agent run on this machine; run where no other agent runs" >&2
  exit 1
fi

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
threads() { ls "/proc/$agent/task" | wc -l; }
bench_list() {
  python3 - "$1" <<'PY'
import json, sys
n = int(sys.argv[1])
data = [{"updateTime": 1, "id": i, "status": 1, "name": f"bench{i}",
         "source": f"rtmp://127.0.0.1:1/src/s{i}",
         "stationUrl": f"rtmp://127.0.0.1:1/live/bench{i}"} for i in range(n)]
print(json.dumps({"errorCode": 0, "desc": "", "data": data}))
PY
}

# $1: how many streams the portal lists when the agent starts.
start_node() {
  mkdir -p "$work/logs"
  ln -s "$build/bin/tavro" "$work/tavro"
  ln -s "$build/bin/fake_push" "$work/ffmpeg_live"
  bench_list "$1" > "$work/list.json"
  python3 "$src/tests/e2e/push_portal.py" "$work/list.json" "$work/portal.port" "$work/status.log" &
  pids+=($!)
  while [ ! -f "$work/portal.port" ]; do sleep 0.1; done
  cat > "$work/config.json" <<JSON
{"host":"bench","portalApi":"http://127.0.0.1:$(cat "$work/portal.port")","tgEnable":0,"logLevel":2,"signSecret":"benchSecret01"}
JSON
  "$work/tavro" > "$work/agent.out" 2>&1 & agent=$!; pids+=($agent)
}
