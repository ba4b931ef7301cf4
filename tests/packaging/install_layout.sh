#!/usr/bin/env bash
# cmake --install into a staging folder lays the programs out as they expect.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
fail() { echo "$1"; exit 1; }
[ -x "$stage/opt/tavro/tavro" ] || fail "no /opt/tavro/tavro"
[ -x "$stage/opt/seatcap/seatcap" ] || fail "no /opt/seatcap/seatcap"
[ -d "$stage/opt/tavro/logs" ] || fail "no /opt/tavro/logs"
[ "$(readlink "$stage/opt/tavro/ffmpeg_live")" = /usr/bin/ffmpeg ] || fail "ffmpeg_live is not the system FFmpeg"
[ "$(readlink "$stage/opt/tavro/config.json")" = /etc/tavro/config.json ] || fail "config.json is not /etc/tavro/config.json"
grep -q '"signSecret": ""' "$stage/etc/tavro/config.json" || fail "the installed config must start unconfigured"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$stage/etc/tavro/config.json" || fail "config.json is not JSON"
[ -f "$stage/etc/seatcap/config.yaml" ] || fail "no /etc/seatcap/config.yaml"
[ -f "$stage/lib/systemd/system/tavro.service" ] || fail "no tavro.service"
[ -f "$stage/lib/systemd/system/seatcap.service" ] || fail "no seatcap.service"
echo "layout ok"
