#!/usr/bin/env bash
# Makes the root of the container that boot_units.sh boots: a minimal
# Debian 12 with systemd and every dependency of the built packages, in
# PACKAGE_BUILD_DIR/boot-root; kept while the dependencies stay the same.
#
# Usage: boot_root.sh PACKAGE_BUILD_DIR          make it (needs a Debian mirror)
#        boot_root.sh --include PACKAGE_BUILD_DIR  print the package list only
set -euo pipefail
print=false
if [ "$1" = --include ]; then print=true; shift; fi
pkgs=$(cd "$1" && pwd)
deps=$(for deb in "$pkgs"/tavro_*_amd64.deb "$pkgs"/seatcap_*_amd64.deb; do
  dpkg-deb -f "$deb" Depends | tr ',' '\n'
done | sed -e 's/(.*)//' -e 's/|.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd, -)
include="systemd,systemd-sysv,dbus,$deps"
if $print; then echo "$include"; exit 0; fi
root=$pkgs/boot-root
if [ -x "$root/lib/systemd/systemd" ] && [ "$(cat "$root.include" 2>/dev/null)" = "$include" ]; then exit 0; fi
command -v debootstrap >/dev/null || { echo "no debootstrap: the boot test will be skipped"; exit 0; }
rm -rf "$root" "$root.include"
echo "debootstrap bookworm into $root"
if ! debootstrap --variant=minbase --include="$include" bookworm "$root" http://deb.debian.org/debian \
  >"$root.log" 2>&1; then
  rm -rf "$root"
  echo "debootstrap failed (no Debian mirror?), see $root.log: the boot test will be skipped"
  exit 0
fi
echo "$include" >"$root.include"
