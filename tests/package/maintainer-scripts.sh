#!/usr/bin/env bash
# The driver package's maintainer scripts as dpkg runs them, on a machine
# booted with systemd: a private mount namespace gives them their own /run,
# /etc/systemd/system and /var/lib/systemd, and a systemctl that records its
# calls and lists the running instances. Debian's real deb-systemd-invoke and
# deb-systemd-helper run in between. Needs root (mounts); skipped elsewhere.
#   maintainer-scripts.sh DIR    (DIR: postinst, prerm, postrm of the package)
set -uo pipefail
scripts=$(cd "$1" && pwd)
skip=77
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v deb-systemd-helper >/dev/null; then
  echo "SKIPPED: needs root, unshare and deb-systemd-helper: the maintainer scripts were not run"
  exit $skip
fi
if [ "${ZARN_IN_NAMESPACE:-}" != 1 ]; then
  ZARN_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
mount -t tmpfs tmpfs /run
mkdir -p /etc/systemd/system /var/lib/systemd
mount -t tmpfs tmpfs /etc/systemd/system
mount -t tmpfs tmpfs /var/lib/systemd
export PATH="$fake/bin:$PATH" DPKG_MAINTSCRIPT_PACKAGE=zarndrv DPKG_MAINTSCRIPT_NAME=test
mkdir -p "$fake/bin"
# systemctl: every call into calls; list-units answers from running.
cat >"$fake/bin/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>"$fake/calls"
case " \$* " in *" list-units "*) cat "$fake/running" 2>/dev/null ;; esac
exit 0
EOF
# The user and its directory are made by the real tools elsewhere.
for tool in systemd-sysusers systemd-tmpfiles adduser; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$fake" >"$fake/bin/$tool"
done
# The site's policy (policy-rc.d, asked by deb-systemd-invoke): allow,
# unless a test forbids.
printf '#!/bin/sh\nexit $(cat %s/policy)\n' "$fake" >"$fake/bin/policy-rc.d"
echo 0 >"$fake/policy"
chmod +x "$fake/bin/"*
# Its place is fixed: /usr/sbin gets a copy of links with this one added.
mkdir "$fake/sbin"
for f in /usr/sbin/*; do ln -s "$f" "$fake/sbin/"; done
ln -sf "$fake/bin/policy-rc.d" "$fake/sbin/policy-rc.d"
mount --bind "$fake/sbin" /usr/sbin

failures=0
check() {  # check NAME EXPECTED-CALLS (the systemctl actions, in order)
  local got
  got=$(sed 's/--quiet //; s/--system //' "$fake/calls" 2>/dev/null \
        | grep -E '^systemctl (try-restart|restart|stop|start|daemon-reload)' | paste -sd';')
  if [ "$got" = "$2" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: systemctl got '$got', expected '$2'"
    failures=$((failures + 1))
  fi
}
run() {  # run [--no-systemd] SCRIPT ARGS...
  rm -f "$fake/calls"
  if [ "$1" = --no-systemd ]; then shift; rm -rf /run/systemd; else mkdir -p /run/systemd/system; fi
  sh -e "$scripts/$1" "${@:2}" || { echo "FAIL: $* exited $?"; failures=$((failures + 1)); }
}

printf 'zarndrv@plant1.service loaded active running zarndrv site plant1\nzarndrv@plant2.service loaded active running zarndrv site plant2\n' >"$fake/running"

# An upgrade (and apt install --reinstall) restarts every running site on
# the new program; a first install starts nothing; without systemd booted
# nothing is asked of it.
run postinst configure 1.0.0-1
check "an upgrade restarts the running instances" \
  "systemctl daemon-reload;systemctl try-restart zarndrv@plant1.service;systemctl try-restart zarndrv@plant2.service"
run postinst configure ""
check "a first install restarts nothing" "systemctl daemon-reload"
run --no-systemd postinst configure 1.0.0-1
check "without systemd booted, systemctl is not called" ""
grep -q '^systemd-sysusers zarndrv.conf$' "$fake/calls" || { echo "FAIL: postinst made no user"; failures=$((failures + 1)); }

# The sites stop when the package goes, not when it is upgraded (the new
# postinst restarts them).
echo 101 >"$fake/policy"
run postinst configure 1.0.0-1
check "a site whose policy-rc.d forbids restarts nothing" "systemctl daemon-reload"
echo 0 >"$fake/policy"

run prerm upgrade 1.0.0-1
check "an upgrade's prerm stops nothing" ""
run prerm remove
check "a removal stops every instance" "systemctl stop zarndrv@plant1.service;systemctl stop zarndrv@plant2.service"

# Links: a site enabled by hand (systemctl enable zarndrv@plant1), one
# through Debian's helper, a site's own unit of the same name pattern, and
# another package's unit.
wants=/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
ln -s /usr/lib/systemd/system/zarndrv@.service "$wants/zarndrv@plant1.service"
ln -s /lib/systemd/system/zarndrv@.service "$wants/zarndrv@plant2.service"
ln -s /etc/systemd/system/zarndrv@own.service "$wants/zarndrv@own.service"
ln -s /usr/lib/systemd/system/ssh.service "$wants/ssh.service"
mkdir -p /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants
echo "$wants/zarndrv@plant2.service" >/var/lib/systemd/deb-systemd-helper-enabled/zarndrv@plant2.service.dsh-also
touch /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/zarndrv@plant2.service

run postrm remove
check "a removal reloads systemd" "systemctl daemon-reload"
left=$(cd "$wants" && ls | paste -sd' ')
[ "$left" = "ssh.service zarndrv@own.service zarndrv@plant1.service zarndrv@plant2.service" ] \
  || { echo "FAIL: a removal changed the links: $left"; failures=$((failures + 1)); }

run postrm purge
# Once by Debian's helper, which removed a link it had made, once after.
check "a purge reloads systemd" "systemctl daemon-reload;systemctl daemon-reload"
left=$(cd "$wants" && ls | paste -sd' ')
if [ "$left" = "ssh.service zarndrv@own.service" ]; then
  echo "ok: a purge leaves no link to the package's unit (kept: $left)"
else
  echo "FAIL: links after the purge: $left"
  failures=$((failures + 1))
fi
state=$(find /var/lib/systemd/deb-systemd-helper-enabled -name 'zarndrv@*' 2>/dev/null)
[ -z "$state" ] || { echo "FAIL: deb-systemd-helper state left: $state"; failures=$((failures + 1)); }

echo "maintainer scripts: $failures failed"
[ "$failures" -eq 0 ]
