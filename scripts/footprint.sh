#!/usr/bin/env bash
# What a package costs a headless site: a minimal Debian root (mmdebstrap
# --variant=minbase), then `apt-get install` of the given .deb files in it
# as a site runs it (Recommends included); prints the packages and the
# installed size the install added. As root; installs mmdebstrap when missing.
#   scripts/footprint.sh PACKAGE.deb...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: $0 PACKAGE.deb..." >&2; exit 2; }
"$top/scripts/setup.sh" mmdebstrap
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
debs=()
hooks=()
for deb in "$@"; do
  debs+=("/tmp/$(basename "$deb")")
  hooks+=(--customize-hook="copy-in $(realpath "$deb") /tmp")
done
count='dpkg-query -W -f="\${db:Status-Abbrev} \${Installed-Size}\n" | awk "/^ii/ {n++; kb+=\$2} END {print n, kb}"'
mmdebstrap --quiet --variant=minbase "$suite" /dev/null \
  "${hooks[@]}" \
  --customize-hook="chroot \"\$1\" sh -c '$count' >$out/before" \
  --customize-hook="chroot \"\$1\" dpkg-query -W -f='\${Package}\n' >$out/packages-before" \
  --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q ${debs[*]} >$out/apt.log 2>&1" \
  --customize-hook="chroot \"\$1\" sh -c '$count' >$out/after" \
  --customize-hook="chroot \"\$1\" dpkg-query -W -f='\${Package}\n' >$out/packages"
read -r n0 kb0 <"$out/before"
read -r n1 kb1 <"$out/after"
echo "minimal root ($suite, minbase): $n0 packages, $((kb0 / 1024)) MB installed"
echo "after apt-get install $*: $n1 packages, $((kb1 / 1024)) MB installed"
echo "the install added $((n1 - n0)) packages, $(((kb1 - kb0) / 1024)) MB"
grep '^E:' "$out/apt.log" || true
echo "added:"
comm -13 <(sort "$out/packages-before") <(sort "$out/packages") | paste -sd' ' | fold -s -w 100 | sed 's/^/  /'
