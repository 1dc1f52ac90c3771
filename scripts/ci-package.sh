#!/usr/bin/env bash
# CI for running the driver at a site: the man pages render without a
# warning, the systemd unit verifies, an install into a DESTDIR tree holds
# every file where it belongs, and the Debian package builds (its contents
# listed). Uses the build tree of scripts/build.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
# The package installs under /usr; only install paths change, nothing is rebuilt.
cmake -S "$top" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
ninja -C "$build" >/dev/null

fail() { echo "ci-package: $*" >&2; exit 1; }

echo "== man pages"
for page in "$build"/man/*; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  echo "$(basename "$page"): no warnings"
done

echo "== DESTDIR install"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage/root" cmake --install "$build" >/dev/null
expected=(
  usr/bin/zarndrv usr/bin/zarn-dde usr/bin/zarnsim usr/bin/zarn-status usr/lib/zarndrv/libzarn_window_qt.so
  usr/share/man/man8/zarndrv.8 usr/share/man/man1/zarn-dde.1 usr/share/man/man1/zarnsim.1
  usr/share/man/man1/zarn-status.1 usr/share/man/man5/config.neb.5
  usr/lib/systemd/system/zarndrv@.service usr/lib/sysusers.d/zarndrv.conf usr/lib/tmpfiles.d/zarndrv.conf
  usr/share/doc/zarndrv/README.md usr/share/doc/zarndrv/dde-protocol.md
  usr/share/doc/zarndrv/examples/zarn_peer.py
)
for f in "${expected[@]}"; do
  [ -e "$stage/root/$f" ] || fail "DESTDIR tree lacks $f"
done
for p in zarndrv zarn-dde zarnsim zarn-status; do
  [ -x "$stage/root/usr/bin/$p" ] || fail "$p is not executable"
  file "$stage/root/usr/bin/$p" | grep -q ELF || fail "$p is not a program"
done
"$stage/root/usr/bin/zarndrv" --version | grep -q "^zarndrv " || fail "installed zarndrv does not run"
grep -q "^ExecStart=/usr/bin/zarndrv --headless$" "$stage/root/usr/lib/systemd/system/zarndrv@.service" \
  || fail "the unit does not start the installed driver"
stray=$(cd "$stage/root" && find . -type f | sed 's|^\./||' | grep -v -e '^usr/bin/' -e '^usr/share/' -e '^usr/lib/' || true)
[ -z "$stray" ] || fail "files outside /usr: $stray"
echo "$(cd "$stage/root" && find . -type f | wc -l) files, every expected one in place"

echo "== systemd-analyze verify"
# The installed unit with its program in place, as an instance of the template.
unitdir="$stage/units"
mkdir -p "$unitdir"
sed "s|^ExecStart=/usr/bin/|ExecStart=$stage/root/usr/bin/|" \
  "$stage/root/usr/lib/systemd/system/zarndrv@.service" >"$unitdir/zarndrv@.service"
verify=$(cd "$unitdir" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$unitdir/zarndrv@.service" 2>&1 || echo "exit $?")
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
verify=$(cd "$unitdir" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "zarndrv@site1.service" 2>&1 || echo "exit $?")
[ -z "$verify" ] || fail "systemd-analyze verify (instance): $verify"
echo "zarndrv@.service and zarndrv@site1.service: verified"

echo "== Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/zarndrv_*.deb | head -1)
[ -n "$deb" ] || fail "no package built"
echo "$(basename "$deb")"
contents=$(dpkg-deb -c "$deb")
echo "$contents"
dpkg-deb -f "$deb" Package Version Depends
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libqt6core6 libqt6widgets6; do
  echo "$depends" | grep -q "$lib" || fail "Depends lacks $lib: $depends"
done
grep -q '\./usr/lib/systemd/system/zarndrv@.service$' <<<"$contents" || fail "the package lacks the unit"
echo "ci-package: all checks passed"
