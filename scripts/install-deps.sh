#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the demo need
# (a CJK font among them, so the browser test shows the agent's Chinese fault codes).
# libfaketime lets the soak step the agent's wall clock without touching the machine's.
# strace shows that the operator commands open no port and write no file.
# Skips what is already there, so it is cheap and safe to run again.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libyaml-cpp-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libhiredis-dev redis-server redis-sentinel
  clang-16 libclang-rt-16-dev
  ffmpeg nginx libnginx-mod-rtmp wrk
  prometheus-cpp-dev prometheus chromium chromium-driver fonts-wqy-microhei
  procps coreutils findutils util-linux tar gzip curl python3
  systemd dpkg-dev file
  libfaketime strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# nginx's, redis-server's and redis-sentinel's packages start services of
# their own (ports 80, 6379 and 26379); the project only runs its own instances.
for service in nginx redis-server redis-sentinel; do
  if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now "$service" >/dev/null 2>&1 || true; fi
done
if [ -f /run/nginx.pid ]; then $sudo kill "$(cat /run/nginx.pid)" 2>/dev/null || true; fi
for pidfile in /run/redis/redis-server.pid /run/sentinel/redis-sentinel.pid; do
  if [ -f "$pidfile" ]; then $sudo kill "$(cat "$pidfile")" 2>/dev/null || true; fi
done
# Likewise Prometheus's package starts a server on port 9090; the tests run their own.
if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now prometheus >/dev/null 2>&1 || true; fi
if [ -x /etc/init.d/prometheus ]; then $sudo /etc/init.d/prometheus stop >/dev/null 2>&1 || true; fi
