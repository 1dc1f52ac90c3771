#!/usr/bin/env bash
# CI for running the driver at a site: the man pages render without a
# warning, the systemd unit verifies, an install into a DESTDIR tree holds
# every file where it belongs, the Debian packages build (contents listed),
# lintian finds no error and no warning dist/debian/lintian.md does not
# list, and they install and purge. Uses the build tree of scripts/build.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
"$top/scripts/setup.sh" lintian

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
# The prefix given at install time: the unit is written for it then.
DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >/dev/null
expected=(
  usr/bin/zarndrv usr/bin/zarn-dde usr/bin/zarnsim usr/bin/zarn-status usr/lib/zarndrv/libzarn_window_qt.so
  usr/share/man/man8/zarndrv.8.gz usr/share/man/man1/zarn-dde.1.gz usr/share/man/man1/zarnsim.1.gz
  usr/share/man/man1/zarn-status.1.gz usr/share/man/man5/config.neb.5.gz
  usr/lib/systemd/system/zarndrv@.service usr/lib/sysusers.d/zarndrv.conf usr/lib/tmpfiles.d/zarndrv.conf
  usr/lib/systemd/system/zarndrv@.service.d/serial-devices.conf
  usr/lib/systemd/system/zarndrv@.service.d/pseudo-terminals.conf
  usr/share/doc/zarndrv/README.md usr/share/doc/zarndrv/dde-protocol.md usr/share/doc/zarndrv/durability.md
  usr/share/doc/zarndrv/fuzzing.md usr/share/doc/zarndrv/copyright usr/share/doc/zarndrv/changelog.Debian.gz
  usr/share/doc/zarndrv/examples/zarn_peer.py usr/share/doc/zarndrv/examples/config.neb
)
for f in "${expected[@]}"; do
  [ -e "$stage/root/$f" ] || fail "DESTDIR tree lacks $f"
done
for p in zarndrv zarn-dde zarnsim zarn-status; do
  [ -x "$stage/root/usr/bin/$p" ] || fail "$p is not executable"
  file "$stage/root/usr/bin/$p" | grep -q ELF || fail "$p is not a program"
done
"$stage/root/usr/bin/zarndrv" --version | grep -q "^zarndrv " || fail "installed zarndrv does not run"
# Every man page of the tree is installed, compressed (a program's only
# when the program is built).
for page in "$top"/docs/man/*.[1-8]; do
  name=$(basename "$page")
  case ${name##*.} in 1|8) [ -e "$stage/root/usr/bin/${name%.*}" ] || continue ;; esac
  [ -e "$stage/root/usr/share/man/man${name##*.}/$name.gz" ] || fail "$name is not installed"
done
# The example configuration is one the driver accepts, but for its serial
# device, which this machine lacks.
example=$(mktemp -d)
cp "$stage/root/usr/share/doc/zarndrv/examples/config.neb" "$example/"
touch "$example"/{cassa,magazz}.{obj,ob3}
check_out=$("$stage/root/usr/bin/zarndrv" -C "$example" --check 2>&1 || true)
rm -rf "$example"
problems=$(grep -E '^(problem|note|warning):' <<<"$check_out" | grep -v '^problem: COM1 = /dev/ttyUSB0:' || true)
[ -z "$problems" ] || fail "the example config.neb: $problems"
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
cp -r "$stage/root/usr/lib/systemd/system/zarndrv@.service.d" "$unitdir/"
verify=$(cd "$unitdir" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$unitdir/zarndrv@.service" 2>&1 || echo "exit $?")
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
verify=$(cd "$unitdir" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "zarndrv@site1.service" 2>&1 || echo "exit $?")
[ -z "$verify" ] || fail "systemd-analyze verify (instance): $verify"
echo "zarndrv@.service and zarndrv@site1.service: verified"

echo "== Debian packages"
rm -f "$build"/*.deb "$build"/*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/*.deb "$build"/*.ddeb)
deb=$(ls "$build"/zarndrv_*.deb)
gui=$(ls "$build"/zarndrv-gui_*.deb)
for d in "${debs[@]}"; do
  echo "$(basename "$d"): $(dpkg-deb -f "$d" Installed-Size) KiB installed"
  dpkg-deb -c "$d" | awk '{print "  " $6 ($7 ? " " $7 " " $8 : "")}' | grep -v '/$'
done
dpkg-deb -f "$deb" Package Version Maintainer Depends
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser libc6 libstdc++6 libqt6core6; do
  grep -qw "$lib" <<<"$depends" || fail "zarndrv's Depends lacks $lib: $depends"
done
for lib in libqt6gui6 libqt6widgets6; do
  ! grep -qw "$lib" <<<"$depends" || fail "zarndrv depends on $lib: $depends"
  grep -qw "$lib" <<<"$(dpkg-deb -f "$gui" Depends)" || fail "zarndrv-gui's Depends lacks $lib"
done
grep -q '@localhost' <<<"$(dpkg-deb -f "$deb" Maintainer)" && fail "the maintainer address is on localhost"
for d in "$deb" "$gui"; do
  unpacked=$(mktemp -d)
  dpkg-deb -x "$d" "$unpacked"
  for elf in $(find "$unpacked" -type f -perm -u+x -o -type f -name '*.so'); do
    file "$elf" | grep -q 'not stripped' && fail "$(basename "$d"): $elf is not stripped"
  done
  rm -rf "$unpacked"
done

echo "== lintian"
lintian_out=$(lintian --pedantic "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true)
echo "${lintian_out:-no tags}"
grep -q '^E:' <<<"$lintian_out" && fail "lintian reports errors"
for tag in $(grep '^W:' <<<"$lintian_out" | awk '{print $3}' | sort -u); do
  grep -q "| \`$tag\` |" "$top/dist/debian/lintian.md" || fail "lintian warning $tag is not listed in dist/debian/lintian.md"
done

echo "== install and remove"
# On the CI machine itself, as a site installs it: apt resolves the
# dependencies, the maintainer scripts make the user and the sites'
# directory; a purge takes everything away again. The headless package
# alone first, then the windows' package beside it. Skipped where a driver
# package is installed already (it would be replaced).
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# Another apt on the machine (a developer's install) is waited for, not failed on.
apt_get() { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 -y -q "$@" >/dev/null; }
if dpkg-query -W -f='${Status}' zarndrv 2>/dev/null | grep -q "install ok installed"; then
  echo "zarndrv is installed on this machine already: install test skipped"
else
  apt_get install --no-install-recommends "$deb" || fail "the package does not install"
  /usr/bin/zarndrv --version | grep -q "^zarndrv " || fail "the installed driver does not run"
  [ ! -e /usr/lib/zarndrv/libzarn_window_qt.so ] || fail "the headless package brought the window module"
  getent passwd zarndrv >/dev/null || fail "no zarndrv user after the install"
  id -nG zarndrv | grep -qw dialout || fail "the zarndrv user is not in dialout"
  [ -d /var/lib/zarndrv ] || fail "no /var/lib/zarndrv after the install"
  echo "installed: $(dpkg-query -W -f='${Package} ${Version} ${Status}' zarndrv)"
  apt_get install --no-install-recommends "$gui" || fail "the windows' package does not install"
  [ -f /usr/lib/zarndrv/libzarn_window_qt.so ] || fail "no window module from zarndrv-gui"
  echo "installed: $(dpkg-query -W -f='${Package} ${Version} ${Status}' zarndrv-gui)"
  apt_get purge zarndrv zarndrv-gui || fail "the packages do not purge"
  for p in zarndrv zarndrv-gui; do
    left=$(dpkg -L "$p" 2>/dev/null || true)
    [ -z "$left" ] || fail "files of $p left after the purge: $left"
  done
  for f in /usr/bin/zarndrv /usr/bin/zarn-status /usr/lib/systemd/system/zarndrv@.service /usr/lib/zarndrv; do
    [ ! -e "$f" ] || fail "$f left after the purge"
  done
  echo "removed: nothing of the packages is left"
fi
echo "ci-package: all checks passed"
