#!/usr/bin/env bash
# seatcap benchmarks: start-callback latency at 1,000 / 10,000 / 100,000
# present clients and the table lock held by a presence refresh of 10,000
# listed players, then wrk against seatcap with its in-memory table (its real
# port 8085), seatcap with the Redis store (a real redis-server without
# persistence), seatcap with a password-protected Redis and nginx serving the
# same reply, with a new connection per request and with keep-alive; the
# same starts, their query naming a viewer, with token_param set and not; then the
# reply times of starts at 200 a second while that Redis is frozen for 10 s;
# last a failover under 200 starts a second (a primary, a replica, three
# sentinels).
# $1: an optimised build folder holding bin/seatcap and bin/seatcap_latency_bench.
# SEATCAP_BENCH_SECONDS (default 5) sets the length of each wrk run and
# SEATCAP_BENCH_ROUNDS (default 5) how many interleaved runs each median takes.
# The servers run on the CPUs SEATCAP_BENCH_SERVER_CPUS (default 0-3; seatcap
# sizes its loops by them, nginx gets as many workers), Redis on
# SEATCAP_BENCH_REDIS_CPUS (default 4) and wrk and the other clients on
# SEATCAP_BENCH_CLIENT_CPUS (default 5-8), so that the load and the servers do
# not share cores. SEATCAP_BENCH_FAILOVER=0 leaves the failover out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-build-bench}" && pwd)
seconds=${SEATCAP_BENCH_SECONDS:-5}
rounds=${SEATCAP_BENCH_ROUNDS:-5}
nginx_port=18085
redis_seatcap_port=18086
redis_port=16379
auth_seatcap_port=18087
auth_redis_port=16380
token_mem_port=18088
token_redis_port=18089

server_cpus=${SEATCAP_BENCH_SERVER_CPUS:-0-3}
redis_cpus=${SEATCAP_BENCH_REDIS_CPUS:-4}
client_cpus=${SEATCAP_BENCH_CLIENT_CPUS:-5-8}
# Arrays, not functions: a background command keeps its own pid for kill.
on_servers=(taskset -c "$server_cpus")
on_redis=(taskset -c "$redis_cpus")
on_clients=(taskset -c "$client_cpus")
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- start-callback latency"
# The service's log lines go to stderr; their cost is part of each call.
"${on_servers[@]}" "$build/bin/seatcap_latency_bench" 2>/dev/null

echo "-- wrk: seatcap vs nginx"
for tool in wrk nginx redis-server; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool not found"
    exit 0
  fi
done
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in 8085 "$nginx_port" "$redis_seatcap_port" "$redis_port" "$auth_seatcap_port" \
  "$auth_redis_port" "$token_mem_port" "$token_redis_port"; do
  if port_busy "$port"; then
    echo "SKIP: port $port is in use"
    exit 0
  fi
done

workers=$("${on_servers[@]}" nproc)
[ "$workers" -lt 2 ] && workers=2  # seatcap's server runs max(2, cores) threads
sed -e "s|@WORKERS@|$workers|" -e "s|@DIR@|$work|g" -e "s|@PORT@|$nginx_port|" \
  "$here/nginx.conf.in" >"$work/nginx.conf"
"${on_servers[@]}" nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=($!)

"${on_redis[@]}" redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --loglevel warning >"$work/redis.log" 2>&1 &
redis_pid=$!
pids+=($!)
"${on_redis[@]}" redis-server --port "$auth_redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --loglevel warning --requirepass bench-pw >"$work/redis-auth.log" 2>&1 &
pids+=($!)

echo "max_clients_per_stream: 5" >"$work/seatcap.yaml"
SEATCAP_CONFIG="$work/seatcap.yaml" "${on_servers[@]}" "$build/bin/seatcap" 2>"$work/seatcap.log" &
pids+=($!)
# A seatcap on the Redis store: its name, port and `redis` setting.
start_redis_seatcap() {
  printf 'max_clients_per_stream: 5\nlisten: "127.0.0.1:%s"\nredis: "%s"\n' "$2" "$3" \
    >"$work/$1.yaml"
  SEATCAP_CONFIG="$work/$1.yaml" "${on_servers[@]}" "$build/bin/seatcap" 2>"$work/$1.log" &
  pids+=($!)
}
start_redis_seatcap seatcap-redis "$redis_seatcap_port" "127.0.0.1:$redis_port"
start_redis_seatcap seatcap-auth "$auth_seatcap_port" "redis://:bench-pw@127.0.0.1:$auth_redis_port"
# The same two stores with viewers counted: token_param reads the query.
start_token_seatcap() {
  printf 'max_clients_per_stream: 5\nlisten: "127.0.0.1:%s"\ntoken_param: token\nmax_clients_per_token: 2\n' \
    "$2" >"$work/$1.yaml"
  [ -n "${3:-}" ] && printf 'redis: "%s"\n' "$3" >>"$work/$1.yaml"
  SEATCAP_CONFIG="$work/$1.yaml" "${on_servers[@]}" "$build/bin/seatcap" 2>"$work/$1.log" &
  pids+=($!)
}
start_token_seatcap seatcap-token "$token_mem_port"
start_token_seatcap seatcap-token-redis "$token_redis_port" "127.0.0.1:$redis_port"

for port in 8085 "$nginx_port" "$redis_port" "$redis_seatcap_port" "$auth_redis_port" \
  "$auth_seatcap_port" "$token_mem_port" "$token_redis_port"; do
  for _ in $(seq 100); do port_busy "$port" && break; sleep 0.1; done
  port_busy "$port" || { echo "server on port $port did not start"; exit 1; }
done

# The media server's own on_play body; every request is a repeat start of
# one client, the common case of a live table.
body=$(cat "$root/tests/seatcap/srs-hook-bodies/on_play-rtmp.json")
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [[$body]]
LUA

# Prints the requests per second of one run; fails on any non-2xx reply or
# socket error so that a broken server cannot look fast.
rate() {
  local url=$1
  shift
  local out
  out=$("${on_clients[@]}" wrk -t2 -c64 -d"${seconds}s" -s "${script:-$work/post.lua}" "$@" "$url")
  if grep -q "Non-2xx\|Socket errors: connect [1-9]\|read [1-9]" <<<"$out"; then
    echo "wrk reported errors against $url:" >&2
    echo "$out" >&2
    return 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-22s %12s %12s %12s %12s %9s %9s %9s\n' "mode" "memory req/s" "redis req/s" \
  "redis+pw" "nginx req/s" "redis/mem" "pw/mem" "mem/nginx"
for mode in close keepalive; do
  args=()
  [ "$mode" = close ] && args=(-H "Connection: close")
  s=() r=() a=() n=()
  for _ in $(seq "$rounds"); do  # interleaved, so drift hits all alike
    s+=("$(rate "http://127.0.0.1:8085/api/v1/on_start" "${args[@]}")")
    r+=("$(rate "http://127.0.0.1:$redis_seatcap_port/api/v1/on_start" "${args[@]}")")
    a+=("$(rate "http://127.0.0.1:$auth_seatcap_port/api/v1/on_start" "${args[@]}")")
    n+=("$(rate "http://127.0.0.1:$nginx_port/api/v1/on_start" "${args[@]}")")
  done
  sm=$(median "${s[@]}")
  rm_=$(median "${r[@]}")
  am=$(median "${a[@]}")
  nm=$(median "${n[@]}")
  label="new connection each"
  [ "$mode" = keepalive ] && label="keep-alive"
  awk -v l="$label" -v s="$sm" -v r="$rm_" -v a="$am" -v n="$nm" -v m="$mode" 'BEGIN {
    rs = r / s; as = a / s; sn = s / n
    printf "%-22s %12.0f %12.0f %12.0f %12.0f %9.2f %9.2f %9.2f", l, s, r, a, n, rs, as, sn
    if (m == "close") printf "  (goals: redis/mem and pw/mem >= 0.50 %s %s, mem/nginx >= 0.90 %s)", (rs >= 0.5 ? "MET" : "NOT MET"), (as >= 0.5 ? "MET" : "NOT MET"), (sn >= 0.9 ? "MET" : "NOT MET")
    else printf "  (goal: mem/nginx >= 0.90 %s)", (sn >= 0.9 ? "MET" : "NOT MET")
    printf "\n"
  }'
done
echo "(medians of $rounds interleaved ${seconds}s runs, wrk -t2 -c64, $workers workers each)"

echo "-- token_param: the same starts, the player's query naming a viewer"
sed 's/"param":""/"param":"?token=bench-viewer-7f3k\&user=1"/' <<<"$body" >"$work/token-body.json"
cat >"$work/token.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [[$(cat "$work/token-body.json")]]
LUA
printf '%-22s %12s %12s %9s %12s %12s %9s\n' "mode" "memory" "+token" "ratio" "redis" \
  "+token" "ratio"
for mode in close keepalive; do
  args=()
  [ "$mode" = close ] && args=(-H "Connection: close")
  s=() t=() r=() u=()
  for _ in $(seq "$rounds"); do
    s+=("$(script=$work/token.lua rate "http://127.0.0.1:8085/api/v1/on_start" "${args[@]}")")
    t+=("$(script=$work/token.lua rate "http://127.0.0.1:$token_mem_port/api/v1/on_start" "${args[@]}")")
    r+=("$(script=$work/token.lua rate "http://127.0.0.1:$redis_seatcap_port/api/v1/on_start" "${args[@]}")")
    u+=("$(script=$work/token.lua rate "http://127.0.0.1:$token_redis_port/api/v1/on_start" "${args[@]}")")
  done
  label="new connection each"
  [ "$mode" = keepalive ] && label="keep-alive"
  awk -v l="$label" -v s="$(median "${s[@]}")" -v t="$(median "${t[@]}")" \
    -v r="$(median "${r[@]}")" -v u="$(median "${u[@]}")" 'BEGIN {
    a = t / s; b = u / r
    printf "%-22s %12.0f %12.0f %9.2f %12.0f %12.0f %9.2f", l, s, t, a, r, u, b
    printf "  (goal: both >= 0.90 %s)\n", (a >= 0.9 && b >= 0.9 ? "MET" : "NOT MET")
  }'
done

echo "-- Redis frozen (SIGSTOP) under 200 starts/s against seatcap with the Redis store"
# Each start a new viewer on a stream of its own, over a new connection.
"${on_clients[@]}" python3 "$here/freeze.py" "$redis_seatcap_port" "$redis_pid" \
  "$root/tests/seatcap/srs-hook-bodies/on_play-rtmp.json" 200 3 10 3
echo "  store lines written: $(grep -c 'redis store' "$work/seatcap-redis.log") (goal: 2)"
# More than the two of the freeze: the others came with the wrk runs before.
grep 'redis store' "$work/seatcap-redis.log" | sed 's/^/    /'


[ "${SEATCAP_BENCH_FAILOVER:-1}" = 0 ] && exit 0
echo "-- failover under 200 starts a second (fail-closed, password, three sentinels)"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
pids=()
"$build/bin/seatcap_failover_bench" "$build/bin/seatcap"
