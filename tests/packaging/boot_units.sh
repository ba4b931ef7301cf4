#!/usr/bin/env bash
# The packages in a booted Debian 12 under systemd-nspawn, as an operator
# meets them: the agent of the old /opt layout pushing two streams, then the
# upgrade to these packages (state moved, pushes taken over by the new
# agent), readiness, reloads of both daemons (seatcap's new cap with its
# table kept), and the watchdog restarting a hung daemon whose pushes run on.
# The station (nginx-rtmp with its signature check), the camera and the
# portal run outside the container, in the same network namespace.
#
# Usage: boot_units.sh SOURCE_DIR PACKAGE_BUILD_DIR
# Needs root, systemd-nspawn and the container's root that boot_root.sh
# makes in PACKAGE_BUILD_DIR/boot-root (the only step that needs a Debian
# mirror, so this one runs in a network namespace of its own). Exits 77
# (skipped) when the machine cannot boot a container.
set -euo pipefail
src=$(cd "$1" && pwd)
pkgs=$(cd "$2" && pwd)
skip() { echo "skipped: $1"; exit 77; }
fail() { echo "FAIL: $1"; [ -z "${leader:-}" ] || in_ct journalctl --no-pager -n 60 -u tavro -u seatcap || true; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (systemd-container)"
new_tavro=$(ls "$pkgs"/tavro_*_amd64.deb) && new_seatcap=$(ls "$pkgs"/seatcap_*_amd64.deb) ||
  fail "no packages in $pkgs (make package)"

# ---- the container's root (boot_root.sh makes it, with the network) ----
root=$pkgs/boot-root
[ -x "$root/lib/systemd/systemd" ] && [ "$(cat "$root.include" 2>/dev/null)" = "$(bash "$src/tests/packaging/boot_root.sh" --include "$pkgs")" ] ||
  skip "no container root for these packages: bash tests/packaging/boot_root.sh $pkgs"

work=$(mktemp -d)
pids=()
nspawn=
leader=
cleanup() {
  [ -z "$nspawn" ] || kill "$nspawn" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the old layout's package: the agent under /opt/tavro, as 0.0.5 shipped it ----
old=$work/old
mkdir -p "$old/DEBIAN" "$old/opt/tavro/logs" "$old/etc/tavro" "$old/lib/systemd/system"
dpkg-deb --fsys-tarfile "$new_tavro" | tar -xO ./usr/lib/tavro/tavro >"$old/opt/tavro/tavro"
chmod 755 "$old/opt/tavro/tavro"
ln -s /etc/tavro/config.json "$old/opt/tavro/config.json"
ln -s /usr/bin/ffmpeg "$old/opt/tavro/ffmpeg_live"
cp "$src/packaging/config.default.json" "$old/etc/tavro/config.json"
cp "$src/tests/packaging/opt-layout/tavro.service" "$old/lib/systemd/system/"
install -m 755 "$src/tests/packaging/opt-layout/postinst" "$old/DEBIAN/postinst"
echo /etc/tavro/config.json >"$old/DEBIAN/conffiles"
printf '%s\n' 'Package: tavro' 'Version: 0.0.5' 'Architecture: amd64' \
  'Maintainer: tavro maintainers <tavro-maintainers@example.org>' \
  "Depends: $(dpkg-deb -f "$new_tavro" Depends)" 'Description: relay node agent (the /opt layout)' \
  >"$old/DEBIAN/control"
dpkg-deb --root-owner-group -b "$old" "$work/tavro_0.0.5_amd64.deb" >/dev/null
mkdir -p "$work/debs"
cp "$work/tavro_0.0.5_amd64.deb" "$new_tavro" "$new_seatcap" "$work/debs/"

# ---- the peers, outside the container ----
secret=bootSecret123
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rtmp_port=$(free_port) stat_port=$(free_port)
bash "$src/demo/station/start.sh" "$work" "$secret" "$rtmp_port" "$stat_port"
pids+=("$(cat "$work/station/checker.pid")" "$(cat "$work/station/nginx.pid")")
ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i testsrc=size=160x120:rate=25 \
  -f lavfi -i sine=frequency=660 -c:v libx264 -pix_fmt yuv420p -preset ultrafast -g 50 \
  -c:a aac -f flv "rtmp://127.0.0.1:$rtmp_port/src/camera" </dev/null 2>"$work/camera.out" &
pids+=($!)
stream() {
  printf '{"updateTime":1,"id":%s,"status":1,"name":"s%s","source":"rtmp://127.0.0.1:%s/src/camera","stationUrl":"rtmp://127.0.0.1:%s/live/s%s"}' \
    "$1" "$1" "$rtmp_port" "$rtmp_port" "$1"
}
printf '{"errorCode":0,"desc":"","data":[%s,%s]}' "$(stream 1)" "$(stream 2)" >"$work/list.json"
python3 "$src/tests/e2e/push_portal.py" "$work/list.json" "$work/portal.port" &
pids+=($!)
for _ in $(seq 100); do [ -f "$work/portal.port" ] && break; sleep 0.1; done
portal=http://127.0.0.1:$(cat "$work/portal.port")

# ---- boot: the root read-only under a tmpfs overlay, this network namespace ----
# systemd-nspawn wants a /run of systemd's; the host's stays untouched.
unshare -m bash -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd && exec systemd-nspawn -q \
  -D "$0" --volatile=overlay --boot --keep-unit --register=no --console=pipe --bind-ro="$1":/debs' \
  "$root" "$work/debs" >"$work/nspawn.out" 2>&1 </dev/null &
nspawn=$!
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn" -x systemd || true)
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/nspawn.out"; skip "systemd-nspawn could not boot a container here"; }
in_ct() { nsenter -t "$leader" -m -u -i -p -- "$@"; }
for _ in $(seq 300); do
  state=$(in_ct systemctl is-system-running 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 0.1
done
echo "container booted: $state ($(in_ct systemctl --version | head -1))"
wait_for() { # SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.5 s
  local n=$(($1 * 2)) what=$2
  shift 2
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.5; done
  fail "$what (after ${n}x0.5 s)"
}
pushes() { in_ct pgrep -f '^/(opt|var/lib)/tavro/ffmpeg_live ' | sort | paste -sd' ' -; }
two_pushes() { [ "$(pushes | wc -w)" = 2 ]; }

# ---- the old layout, configured and pushing ----
in_ct dpkg -i /debs/tavro_0.0.5_amd64.deb >/dev/null
in_ct sh -c "cat >/etc/tavro/config.json" <<JSON
{"host":"boot","portalApi":"$portal","logLevel":2,"tgFreq":300,"signSecret":"$secret"}
JSON
in_ct systemctl enable --now tavro.service 2>/dev/null
wait_for 40 "the /opt agent started two pushes" two_pushes
before=$(pushes)
echo "old layout pushing: $before"

# ---- the upgrade ----
in_ct dpkg -i --force-confold /debs/"$(basename "$new_tavro")" /debs/"$(basename "$new_seatcap")" \
  >"$work/upgrade.out" 2>&1 || { cat "$work/upgrade.out"; fail "the upgrade failed"; }
in_ct test ! -e /opt/tavro/tavro || fail "the old program is still in /opt"
in_ct test -f /var/lib/tavro/streams.json || fail "streams.json was not moved"
in_ct sh -c 'ls /var/log/tavro/*_s1.log' >/dev/null || fail "the push logs were not moved"
in_ct test ! -e /opt/tavro || fail "/opt/tavro is left: $(in_ct ls -lA /opt/tavro)"
main=$(in_ct systemctl show -p MainPID --value tavro)
[ "$(in_ct readlink /proc/"$main"/exe)" = /usr/lib/tavro/tavro ] || fail "tavro does not run from /usr/lib/tavro"
[ "$(in_ct systemctl show -p Type --value tavro)" = notify ] || fail "tavro.service is not Type=notify"
[ "$(in_ct systemctl is-active tavro)" = active ] || fail "tavro is not active after the upgrade"
# Two reconciliation passes later the same pushes run: taken over, none started.
sleep 22
[ "$(pushes)" = "$before" ] || fail "the pushes were not taken over: $before became $(pushes)"
echo "upgraded: pushes $before taken over"

# ---- reloads ----
in_ct sed -i 's/"tgFreq":300/"tgFreq":120/' /etc/tavro/config.json
in_ct systemctl reload tavro
wait_for 10 "tavro's reload line" sh -c "nsenter -t $leader -m -p -- journalctl -u tavro --no-pager -o cat | grep -q 'Reload config.json success, changed: \[tgFreq\]'"
[ "$(in_ct systemctl show -p MainPID --value tavro)" = "$main" ] || fail "tavro restarted on reload"

[ "$(in_ct systemctl is-active seatcap)" = active ] || fail "seatcap is not active"
[ "$(in_ct stat -c '%U:%G %a' /etc/seatcap/config.yaml)" = "root:seatcap 640" ] || fail "config.yaml is not root:seatcap 640"
hook() { # ROUTE CLIENT: the status seatcap answers
  curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    -d "{\"action\":\"on_play\",\"client_id\":\"$2\",\"vhost\":\"v\",\"app\":\"live\",\"stream\":\"s\",\"ip\":\"127.0.0.1\"}" \
    "http://127.0.0.1:8085/api/v1/$1"
}
[ "$(hook on_start a)" = 200 ] && [ "$(hook on_start b)" = 403 ] || fail "cap 1 not kept"
in_ct sed -i 's/^max_clients_per_stream: 1$/max_clients_per_stream: 2/' /etc/seatcap/config.yaml
in_ct systemctl reload seatcap
# systemd 252 ends the reload job once kill -HUP returns: the line tells.
wait_for 10 "seatcap's reload line" sh -c "nsenter -t $leader -m -p -- journalctl -u seatcap --no-pager -o cat | grep -q 'config reloaded: max_clients_per_stream=2'"
[ "$(hook on_start b)" = 200 ] || fail "the new cap did not take effect on reload"
# The table was kept: a still holds its place, so a third is refused.
[ "$(hook on_start c)" = 403 ] || fail "the table was not kept through the reload"
echo "reloads applied; seatcap's table kept"

# ---- the watchdog: hung daemons are restarted, the pushes run on ----
in_ct mkdir -p /run/systemd/system/tavro.service.d /run/systemd/system/seatcap.service.d
printf '[Service]\nWatchdogSec=30\n' | in_ct sh -c 'cat >/run/systemd/system/tavro.service.d/watchdog.conf'
printf '[Service]\nWatchdogSec=4\n' | in_ct sh -c 'cat >/run/systemd/system/seatcap.service.d/watchdog.conf'
in_ct systemctl daemon-reload
in_ct systemctl restart tavro seatcap
restarted_quietly=$(in_ct journalctl --no-pager -o cat --since "-10s" | grep -c 'remains running after unit stopped\|Found left-over process' || true)
main=$(in_ct systemctl show -p MainPID --value tavro)
sc=$(in_ct systemctl show -p MainPID --value seatcap)
sleep 2
in_ct kill -STOP "$main" "$sc"
new_main() { local m; m=$(in_ct systemctl show -p MainPID --value "$1"); [ "$m" != 0 ] && [ "$m" != "$2" ] && [ "$(in_ct systemctl is-active "$1")" = active ]; }
wait_for 20 "seatcap restarted by its watchdog" new_main seatcap "$sc"
wait_for 60 "tavro restarted by its watchdog" new_main tavro "$main"
journal=$(in_ct journalctl -u tavro --no-pager -o cat)
grep -q 'tavro.service: Watchdog timeout' <<<"$journal" || fail "tavro was not ended by the watchdog"
[ "$(pushes)" = "$before" ] || fail "the pushes did not survive the watchdog restart: $before became $(pushes)"
echo "watchdog restarted both; pushes $before run on"
echo "journal lines about left-over pushes at one restart: $restarted_quietly"
echo "boot checks passed"
