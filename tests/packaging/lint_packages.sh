#!/usr/bin/env bash
# lintian on the built packages: any error or warning fails (the packages'
# own overrides carry their reasons). Information tags are printed only.
set -euo pipefail
pkgs=$1
debs=("$pkgs"/tavro_*_amd64.deb "$pkgs"/seatcap_*_amd64.deb)
[ -f "${debs[0]}" ] && [ -f "${debs[1]}" ] || { echo "no packages in $pkgs (make package)"; exit 1; }
out=$(lintian --display-level '>=pedantic' "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$out" ] || echo "$out"
if grep -q '^[EW]: ' <<<"$out"; then echo "lintian: errors or warnings"; exit 1; fi
echo "lintian clean"
