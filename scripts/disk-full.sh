#!/usr/bin/env bash
# The disk-full run: the driver's working directory on a small tmpfs, the
# real driver (headless) on a real pseudo-terminal with the simulated
# terminals of zarnsim, and a scenario (scripts/disk-full-scenario.txt) in
# which the controller fills the file system while downloads, loads and
# archive transfers run, and frees it once the terminals have had their
# failure replies. It passes when zarnsim ends with "zarnsim: PASS" (every
# file byte for byte as the terminals hold it), the terminals had failure
# replies, and the driver logged the full disk for a download file and for
# a load or archive image: "No space left on device" lines naming the file,
# at level 0 (the driver runs with V = 0, which shows no other level).
#
#   scripts/disk-full.sh [--keep]
#
# Needs root for the mount. Exit 0 passed, 1 failed, 77 skipped (not root,
# or no tmpfs could be mounted). --keep leaves the logs and a copy of the
# working directory in the run directory it names. With ZARN_BUILD_DIR set
# (as the test suite does) the programs there are used as they are;
# otherwise the tree is built first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${ZARN_BUILD_DIR:-}" ]; then
  build=$ZARN_BUILD_DIR
else
  build=$top/build
  "$top/scripts/build.sh" >/dev/null
fi
keep=0
if [ "${1:-}" = "--keep" ]; then keep=1; shift; fi
scenario=$top/scripts/disk-full-scenario.txt

say() { echo "disk-full: $*"; }
if [ "$(id -u)" -ne 0 ]; then
  say "skipped: mounting a tmpfs needs root"
  exit 77
fi

run=$(mktemp -d "${TMPDIR:-/tmp}/zarn-disk-full.XXXXXX")
disk=$run/disk
mkdir "$disk"
# 1 MiB: the fixture and the status file take about 250 KiB, the filler
# the rest.
if ! mount -t tmpfs -o size=1m,mode=0700 zarn-disk-full "$disk" 2>"$run/mount.err"; then
  say "skipped: no tmpfs could be mounted: $(cat "$run/mount.err")"
  rm -rf "$run"
  exit 77
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$keep" -eq 1 ]; then cp -a "$disk" "$run/files" 2>/dev/null || true; fi
  umount "$disk" 2>/dev/null || umount -l "$disk" 2>/dev/null || true
  if [ "$keep" -eq 1 ]; then say "kept $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Logs live outside the tmpfs: a full disk must not cost the evidence.
# Verbosity 0: only level-0 lines reach the driver's log.
"$build/tools/zarnsim" --setup -d "$disk" -s "$scenario" --verbosity 0 --verbose >"$run/zarnsim.log" 2>&1 &
sim=$!
pids+=("$sim")
# zarnsim has written the fixture (and config.neb naming its line) once it
# says so; it ends at once if it cannot.
until grep -q '^zarnsim: fixture files written' "$run/zarnsim.log"; do
  if ! kill -0 "$sim" 2>/dev/null; then
    cat "$run/zarnsim.log"
    say "FAIL: zarnsim ended before the run"
    exit 1
  fi
  sleep 0.05
done

"$build/zarndrv" -C "$disk" --headless --timestamps >"$run/zarndrv.log" 2>&1 &
drv=$!
pids+=("$drv")

set +e
wait "$sim"
rc=$?
set -e
alive=0
if kill -0 "$drv" 2>/dev/null; then alive=1; fi

cat "$run/zarnsim.log"
echo
say "driver log, lines with 'No space left on device', by file:"
enospc=$(grep -c 'No space left on device' "$run/zarndrv.log" || true)
grep 'No space left on device' "$run/zarndrv.log" | sed -n 's/.*FILE <\([^>]*\)>.*/\1/p' | sort | uniq -c |
  awk '{ printf "  %3d %s\n", $1, $2 }' || true
say "  $enospc in all; the first: $(grep -m1 'No space left on device' "$run/zarndrv.log" | cut -c1-160)"
failures=$(sed -n 's/^  failure replies \([0-9]*\),.*/\1/p' "$run/zarnsim.log")
say "failure replies the terminals asked again: ${failures:-none}"
say "space at the end: $(df -k --output=avail "$disk" | tail -1 | tr -d ' ') KiB free, filler $(
  [ -e "$disk/filler" ] && echo 'still there' || echo 'gone')"

bad=()
[ "$rc" -eq 0 ] || bad+=("zarnsim exit $rc")
[ "$(tail -n 1 "$run/zarnsim.log")" = "zarnsim: PASS" ] || bad+=("zarnsim did not end with 'zarnsim: PASS'")
[ "$alive" -eq 1 ] || bad+=("the driver was not running at the end")
[ "${enospc:-0}" -gt 0 ] || bad+=("no 'No space left on device' line in the driver's log: the disk never filled")
[ "$(grep -c 'Scarico Files:.*No space left on device' "$run/zarndrv.log")" -gt 0 ] ||
  bad+=("no download file met the full disk")
[ "$(grep -c 'Carico Archivi:.*No space left on device' "$run/zarndrv.log")" -gt 0 ] ||
  bad+=("no load or archive image met the full disk")
[ "$(grep -c 'No space left on device' "$run/zarndrv.log")" -eq \
  "$(grep -c 'FILE <[^>]*>: scrittura fallita (No space left on device)' "$run/zarndrv.log")" ] ||
  bad+=("a 'No space left on device' line that names no file")
[ "${failures:-0}" -gt 0 ] || bad+=("the terminals had no failure reply")
[ ! -e "$disk/filler" ] || bad+=("the filler was not removed")

if [ "${#bad[@]}" -gt 0 ]; then
  for b in "${bad[@]}"; do say "FAIL: $b"; done
  echo "--- driver log (last 40 lines)"
  tail -n 40 "$run/zarndrv.log"
  keep=1
  exit 1
fi
say "PASS"
