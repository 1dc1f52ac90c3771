#!/usr/bin/env bash
# The demo: a simulated terminal network (zarnsim) on a pseudo-terminal, the
# driver pointed at it, and a PC application (zarn-dde) that answers the
# terminals' interactive messages. Ctrl-C stops everything.
#
#   scripts/demo.sh [--once] [SCENARIO]    (default: scripts/demo-scenario.txt)
#
# The terminal shows the simulator's progress; the driver's whole log goes
# to demo-run/zarndrv.log. --once ends after the scenario instead of keeping
# the driver running.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$top/build}
"$top/scripts/build.sh" >/dev/null

once=0
if [ "${1:-}" = "--once" ]; then once=1; shift; fi
scenario=${1:-$top/scripts/demo-scenario.txt}

demo=${ZARN_DEMO_DIR:-$top/demo-run}
mkdir -p "$demo"
rm -f "$demo/debugger.log"
export ZARN_DDE_DIR="$demo/dde"
mkdir -p "$ZARN_DDE_DIR"
chmod 700 "$ZARN_DDE_DIR"

pids=()
cleanup() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The debugger the driver starts for a "Y." message: its base name is its
# DDE service name.
cat > "$demo/vud3d" <<SCRIPT
#!/usr/bin/env bash
# Demo debugger: answers every message with "<terminal>OK". It stays the
# parent of its helpers, so the driver finds it running by this name.
"$top/scripts/demo-answer.sh" "$build/tools/zarn-dde" debugger >>"$demo/debugger.log" 2>&1
SCRIPT
chmod +x "$demo/vud3d"

# The simulator writes the fixture files and config.neb (COM1 = its line).
# Its progress (series and terminals done, faults seen) shows here too.
"$build/tools/zarnsim" --setup -d "$demo" -s "$scenario" --verbose > >(tee "$demo/zarnsim.log") 2>&1 &
sim=$!
pids+=("$sim")
for _ in $(seq 100); do
  grep -q '^zarnsim: fixture files written' "$demo/zarnsim.log" 2>/dev/null && break
  sleep 0.1
done
# VISIBILE = 1: a newcomer sees the main window.
printf '\nDEBUGGER = %s\nVISIBILE = 1\n' "$demo/vud3d" >>"$demo/config.neb"

# The PC application answers every interactive message.
"$top/scripts/demo-answer.sh" "$build/tools/zarn-dde" user >"$demo/pcapp.log" 2>&1 &
pids+=("$!")

mode=()
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then mode=(--headless); fi
"$build/zarndrv" -C "$demo" "${mode[@]}" --timestamps >"$demo/zarndrv.log" 2>&1 &
drv=$!
pids+=("$drv")

echo "demo: driver $drv in $demo (log $demo/zarndrv.log), PC application log $demo/pcapp.log" >&2
set +e
wait "$sim"
rc=$?
set -e
sleep 0.5  # the peers print their last answers
{
  echo
  echo "demo: what ran (scenario $scenario, zarnsim exit $rc)"
  grep -E '^zarnsim: (PASS|FAIL)' "$demo/zarnsim.log" || true
  echo "  driver log lines:           $(wc -l <"$demo/zarndrv.log")"
  echo "  messages the driver got:    $(grep -c 'Rx #' "$demo/zarndrv.log" || true)"
  echo "  answered by the PC app:     $(grep -c '^user got:' "$demo/pcapp.log" || true)"
  echo "  answered by the debugger:   $(grep -c '^debugger got:' "$demo/debugger.log" 2>/dev/null || echo 0)"
  "$build/tools/zarn-status" -C "$demo" || true
} >&2
if [ "$once" -eq 1 ]; then exit "$rc"; fi
echo "demo: scenario ended (zarnsim exit $rc); the driver keeps running: Ctrl-C stops it" >&2
wait "$drv"
