#!/usr/bin/env bash
# Starts a local receiving station: the signature checker and nginx-rtmp,
# both on 127.0.0.1, in the background.
#
# Usage: start.sh RUN_DIR SECRET [RTMP_PORT] [HTTP_PORT]
#   RUN_DIR    folder for the station's files (created; RUN_DIR/station/)
#   SECRET     the agent's signSecret (13 characters)
#   RTMP_PORT  where pushes arrive (default 19350): rtmp://127.0.0.1:PORT/live/<name>
#   HTTP_PORT  nginx-rtmp's status page, http://127.0.0.1:PORT/stat (default 18080)
#
# Writes RUN_DIR/station/checker.pid and RUN_DIR/station/nginx.pid; the caller
# ends both by those pids. Verdicts of the checker go to RUN_DIR/station/record.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
run=$(mkdir -p "$1/station" && cd "$1/station" && pwd)
secret=$2
rtmp_port=${3:-19350}
http_port=${4:-18080}

module=/usr/lib/nginx/modules/ngx_rtmp_module.so
if [ ! -f "$module" ] && [ -f /usr/share/nginx/modules-available/mod-rtmp.conf ]; then
  module=$(sed -n 's/^load_module \(.*\);/\1/p' /usr/share/nginx/modules-available/mod-rtmp.conf)
  case $module in /*) ;; *) module=/usr/share/nginx/$module ;; esac
fi

rm -f "$run/check.port"
python3 "$here/sign_check.py" "$secret" "$run/record" "$run/check.port" >"$run/checker.out" 2>&1 &
echo $! >"$run/checker.pid"
for _ in $(seq 100); do [ -f "$run/check.port" ] && break; sleep 0.1; done
[ -f "$run/check.port" ] || { echo "signature checker did not start" >&2; exit 1; }

sed -e "s#@RTMP_MODULE@#$module#" -e "s#@PREFIX@#$run#g" -e "s#@RTMP_PORT@#$rtmp_port#" \
  -e "s#@HTTP_PORT@#$http_port#" -e "s#@CHECK_PORT@#$(cat "$run/check.port")#" \
  "$here/nginx-rtmp.conf.in" >"$run/nginx.conf"
nginx -p "$run" -e "$run/error.log" -c "$run/nginx.conf" >"$run/nginx.out" 2>&1 &
echo $! >"$run/nginx.pid"
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$http_port/stat" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$http_port/stat" >/dev/null || { echo "nginx did not start" >&2; exit 1; }
echo "station: rtmp://127.0.0.1:$rtmp_port/live/<name>, status http://127.0.0.1:$http_port/stat"
