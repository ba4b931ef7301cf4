#!/usr/bin/env bash
# cmake --install into a staging folder lays the programs out as they expect,
# with the modes that keep the secrets in; the package's postinst, run on the
# staging root, hands the agent's files to its user. Creating users and
# changing owners would touch this machine, so adduser, getent and chown are
# stand-ins that record what they were asked.
set -euo pipefail
build=$1 pkg=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/root" >/dev/null
root=$stage/root
fail() { echo "$1"; exit 1; }
mode() { stat -c %a "$1"; }
[ -x "$root/opt/tavro/tavro" ] || fail "no /opt/tavro/tavro"
[ -x "$root/opt/seatcap/seatcap" ] || fail "no /opt/seatcap/seatcap"
[ -d "$root/opt/tavro/logs" ] || fail "no /opt/tavro/logs"
[ "$(readlink "$root/opt/tavro/ffmpeg_live")" = /usr/bin/ffmpeg ] || fail "ffmpeg_live is not the system FFmpeg"
[ "$(readlink "$root/opt/tavro/config.json")" = /etc/tavro/config.json ] || fail "config.json is not /etc/tavro/config.json"
grep -q '"signSecret": ""' "$root/etc/tavro/config.json" || fail "the installed config must start unconfigured"
# No token yet: the interface must not be reachable from the network.
grep -q '"httpListen": "127.0.0.1:9091"' "$root/etc/tavro/config.json" ||
  fail "the installed config must serve the loopback only until an apiToken is set"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$root/etc/tavro/config.json" || fail "config.json is not JSON"
[ -f "$root/etc/seatcap/config.yaml" ] || fail "no /etc/seatcap/config.yaml"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$root/usr/share/doc/tavro/grafana-dashboard.json" ||
  fail "no Grafana dashboard in /usr/share/doc/tavro"
[ -f "$root/lib/systemd/system/tavro.service" ] || fail "no tavro.service"
[ -f "$root/lib/systemd/system/seatcap.service" ] || fail "no seatcap.service"
[ "$(mode "$root/etc/tavro/config.json")" = 640 ] || fail "config.json is $(mode "$root/etc/tavro/config.json"), not 640"
[ "$(mode "$root/etc/seatcap/config.yaml")" = 600 ] || fail "config.yaml is not 600"
[ "$(mode "$root/opt/tavro/logs")" = 750 ] || fail "logs/ is not 750"

# An upgrade from the root-run package: a streams.json and a push log of
# root's, and a link in logs/ that must be changed itself, never its target.
printf '[]' >"$root/opt/tavro/streams.json"
chmod 644 "$root/opt/tavro/streams.json"
printf 'x' >"$root/opt/tavro/logs/1_a.log"
printf 'secret' >"$stage/elsewhere"
ln -s "$stage/elsewhere" "$root/opt/tavro/logs/2_b.log"
bin=$stage/bin
mkdir -p "$bin"
for tool in adduser getent chown; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n[ %s != getent ]\n' "$tool" "$stage" "$tool" >"$bin/$tool"
done
# Whether pushes of the root-run agent are running: ROOT_PUSHES=0 says yes.
printf '#!/bin/sh\nexit ${ROOT_PUSHES:-1}\n' >"$bin/pgrep"
chmod +x "$bin"/*
PATH="$bin:$PATH" DPKG_ROOT="$root" sh "$pkg/deb/tavro/postinst" configure ||
  fail "postinst failed"
calls=$(cat "$stage/calls")
expect() { grep -qxF -- "$1" <<<"$calls" || fail "postinst did not run: $1 (ran: $calls)"; }
expect "adduser --system --group --no-create-home --home /opt/tavro --shell /usr/sbin/nologin --gecos tavro relay node agent tavro"
expect "chown root:tavro $root/opt/tavro"
expect "chown -Rh tavro:tavro $root/opt/tavro/logs"
expect "chown tavro:tavro $root/opt/tavro/streams.json"
expect "chown root:tavro $root/etc/tavro/config.json"
[ "$(mode "$root/opt/tavro")" = 1775 ] || fail "/opt/tavro is not 1775"
[ "$(mode "$root/opt/tavro/streams.json")" = 640 ] || fail "streams.json is not 640"
[ "$(mode "$root/etc/tavro/config.json")" = 640 ] || fail "config.json is not 640 after postinst"
[ "$(cat "$stage/elsewhere")" = secret ] || fail "the link's target was touched"
# No push of root's was running: no capability is handed out.
[ ! -e "$root/etc/systemd/system/tavro.service.d/adopt-root-pushes.conf" ] || fail "CAP_KILL granted without cause"
# With them running, the agent gets CAP_KILL to end them when it must.
PATH="$bin:$PATH" DPKG_ROOT="$root" ROOT_PUSHES=0 sh "$pkg/deb/tavro/postinst" configure ||
  fail "postinst failed"
grep -qx 'AmbientCapabilities=CAP_KILL' "$root/etc/systemd/system/tavro.service.d/adopt-root-pushes.conf" ||
  fail "no CAP_KILL while root's pushes run"
echo "layout ok"
