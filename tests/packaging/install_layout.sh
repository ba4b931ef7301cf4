#!/usr/bin/env bash
# cmake --install into a staging folder lays the programs out in the file
# system's own places, with the modes that keep the secrets in; the package's
# maintainer scripts, run on the staging root, move an /opt layout's state
# (a running push keeps filling its moved log) and hand the agent's files to
# its user. Creating users, changing owners and telling systemd would touch
# this machine, so adduser, getent, chown, pgrep and the deb-systemd tools
# are stand-ins that record what they were asked.
set -euo pipefail
build=$1 pkg=$2
stage=$(mktemp -d)
push=
trap '[ -z "$push" ] || kill "$push" 2>/dev/null; rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/root" >/dev/null
root=$stage/root
fail() { echo "$1"; exit 1; }
mode() { stat -c %a "$1"; }
[ -x "$root/usr/lib/tavro/tavro" ] || fail "no /usr/lib/tavro/tavro"
[ -x "$root/usr/sbin/seatcap" ] || fail "no /usr/sbin/seatcap"
[ ! -e "$root/opt" ] || fail "files under /opt"
for link in tavro=/usr/lib/tavro/tavro config.json=/etc/tavro/config.json \
  ffmpeg_live=/usr/bin/ffmpeg logs=../../log/tavro; do
  [ "$(readlink "$root/var/lib/tavro/${link%%=*}")" = "${link#*=}" ] ||
    fail "/var/lib/tavro/${link%%=*} is not a link to ${link#*=}"
done
grep -q '"signSecret": ""' "$root/etc/tavro/config.json" || fail "the installed config must start unconfigured"
# No token yet: the interface must not be reachable from the network.
grep -q '"httpListen": "127.0.0.1:9091"' "$root/etc/tavro/config.json" ||
  fail "the installed config must serve the loopback only until an apiToken is set"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$root/etc/tavro/config.json" || fail "config.json is not JSON"
grep -qx 'listen: "127.0.0.1:8085"' "$root/etc/seatcap/config.yaml" || fail "seatcap's config does not keep to loopback"
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$root/usr/share/doc/tavro/examples/grafana-dashboard.json" ||
  fail "no Grafana dashboard in /usr/share/doc/tavro/examples"
for f in lib/systemd/system/tavro.service lib/systemd/system/seatcap.service \
  usr/share/man/man8/tavro.8.gz usr/share/man/man8/seatcap.8.gz \
  usr/share/doc/tavro/copyright usr/share/doc/tavro/changelog.Debian.gz \
  usr/share/doc/seatcap/copyright usr/share/doc/seatcap/changelog.Debian.gz; do
  [ -f "$root/$f" ] || fail "no /$f"
done
[ "$(mode "$root/etc/tavro/config.json")" = 640 ] || fail "config.json is $(mode "$root/etc/tavro/config.json"), not 640"
[ "$(mode "$root/etc/seatcap/config.yaml")" = 640 ] || fail "config.yaml is not 640"

# An upgrade from the /opt layout of a root-run package: a streams.json, a
# push log that a running push appends to, and a link in logs/ that must be
# moved itself, never its target.
mkdir -p "$root/opt/tavro/logs"
printf '[]' >"$root/opt/tavro/streams.json"
chmod 644 "$root/opt/tavro/streams.json"
printf 'secret' >"$stage/elsewhere"
ln -s "$stage/elsewhere" "$root/opt/tavro/logs/2_b.log"
sh -c 'while :; do echo frame; sleep 0.05; done' >>"$root/opt/tavro/logs/1_a.log" &
push=$!
bin=$stage/bin
mkdir -p "$bin"
for tool in adduser getent chown deb-systemd-helper deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n[ %s != getent ]\n' "$tool" "$stage" "$tool" >"$bin/$tool"
done
# Whether pushes of the root-run agent are running: ROOT_PUSHES=0 says yes.
printf '#!/bin/sh\nexit ${ROOT_PUSHES:-1}\n' >"$bin/pgrep"
chmod +x "$bin"/*
PATH="$bin:$PATH" DPKG_ROOT="$root" sh "$pkg/deb/tavro/preinst" upgrade 0.0.5 || fail "preinst failed"
[ ! -e "$root/opt/tavro/streams.json" ] && [ -f "$root/var/lib/tavro/streams.json" ] ||
  fail "streams.json was not moved to /var/lib/tavro"
[ -L "$root/var/log/tavro/2_b.log" ] || fail "the link in logs/ was not moved as a link"
[ -z "$(ls -A "$root/opt/tavro/logs")" ] || fail "logs were left under /opt: $(ls -A "$root/opt/tavro/logs")"
before=$(wc -l <"$root/var/log/tavro/1_a.log")
sleep 0.3
[ "$(wc -l <"$root/var/log/tavro/1_a.log")" -gt "$before" ] || fail "the running push's log stopped filling"

PATH="$bin:$PATH" DPKG_ROOT="$root" sh "$pkg/deb/tavro/postinst" configure 0.0.5 || fail "postinst failed"
calls=$(cat "$stage/calls")
expect() { grep -qxF -- "$1" <<<"$calls" || fail "a maintainer script did not run: $1 (ran: $calls)"; }
expect "adduser --system --group --no-create-home --home /var/lib/tavro --shell /usr/sbin/nologin --gecos tavro relay node agent tavro"
expect "chown root:tavro $root/var/lib/tavro"
expect "chown -Rh tavro:tavro $root/var/log/tavro"
expect "chown tavro:tavro $root/var/lib/tavro/streams.json"
expect "chown root:tavro $root/etc/tavro/config.json"
# On a staging root nothing is asked of systemd.
! grep -q '^deb-systemd' <<<"$calls" || fail "systemd was told about a staging root: $calls"
[ "$(mode "$root/var/lib/tavro")" = 1775 ] || fail "/var/lib/tavro is not 1775"
[ "$(mode "$root/var/log/tavro")" = 750 ] || fail "/var/log/tavro is not 750"
[ "$(mode "$root/var/lib/tavro/streams.json")" = 640 ] || fail "streams.json is not 640"
[ "$(mode "$root/etc/tavro/config.json")" = 640 ] || fail "config.json is not 640 after postinst"
[ "$(cat "$stage/elsewhere")" = secret ] || fail "the link's target was touched"
# No push of root's was running: no capability is handed out.
[ ! -e "$root/etc/systemd/system/tavro.service.d/adopt-root-pushes.conf" ] || fail "CAP_KILL granted without cause"
# With them running, the agent gets CAP_KILL to end them when it must.
PATH="$bin:$PATH" DPKG_ROOT="$root" ROOT_PUSHES=0 sh "$pkg/deb/tavro/postinst" configure ||
  fail "postinst failed"
grep -qx 'AmbientCapabilities=CAP_KILL' "$root/etc/systemd/system/tavro.service.d/adopt-root-pushes.conf" ||
  fail "no CAP_KILL while root's pushes run"

: >"$stage/calls"
PATH="$bin:$PATH" DPKG_ROOT="$root" sh "$pkg/deb/seatcap/postinst" configure || fail "seatcap's postinst failed"
calls=$(cat "$stage/calls")
expect "adduser --system --group --no-create-home --home /nonexistent --shell /usr/sbin/nologin --gecos seatcap hook service seatcap"
expect "chown root:seatcap $root/etc/seatcap/config.yaml"
echo "layout ok"
