#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the benchmarks and the demo need
# (a CJK font among them, so the browser test shows the agent's Chinese fault codes).
# libfaketime lets the soak step the agent's wall clock without touching the machine's.
# libsystemd-dev: readiness and watchdog notes to systemd; lintian, pandoc,
# systemd-nspawn and debootstrap: the package checks (lint, man pages, the
# units in a booted container).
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
  libsystemd-dev lintian pandoc systemd-container debootstrap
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
# Nothing is stopped, disabled or killed here: the system's own nginx, Redis
# and Prometheus (which their packages start on ports 80, 6379, 26379 and
# 9090) may be in use on this machine. The tests and the demo start their own
# instances on ports of their own and never reach the system's.
