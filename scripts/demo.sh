#!/usr/bin/env bash
# The demo: a simulated terminal network (zarnsim) on a pseudo-terminal, the
# driver pointed at it, and a PC application (zarn-dde) that answers the
# terminals' interactive messages. Ctrl-C stops everything.
#
#   scripts/demo.sh [--once] [SCENARIO]    (default scenario: full)
#
# --once ends after the scenario instead of keeping the driver running.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$top/build}
"$top/scripts/build.sh" >/dev/null

once=0
if [ "${1:-}" = "--once" ]; then once=1; shift; fi
scenario=${1:-full}

demo=${ZARN_DEMO_DIR:-$top/demo-run}
mkdir -p "$demo"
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
"$top/scripts/demo-answer.sh" "$build/tools/zarn-dde" debugger
SCRIPT
chmod +x "$demo/vud3d"

# The simulator writes the fixture files and config.neb (COM1 = its line).
"$build/tools/zarnsim" --setup -d "$demo" -s "$scenario" --verbose >"$demo/zarnsim.log" 2>&1 &
sim=$!
pids+=("$sim")
for _ in $(seq 100); do
  grep -q '^zarnsim: fixture files written' "$demo/zarnsim.log" 2>/dev/null && break
  sleep 0.1
done
printf '\nDEBUGGER = %s\n' "$demo/vud3d" >>"$demo/config.neb"

# The PC application answers every interactive message.
"$top/scripts/demo-answer.sh" "$build/tools/zarn-dde" user >"$demo/pcapp.log" 2>&1 &
pids+=("$!")

mode=()
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then mode=(--headless); fi
(cd "$demo" && exec "$build/zarndrv" "${mode[@]}") &
drv=$!
pids+=("$drv")

echo "demo: driver $drv in $demo, simulator log $demo/zarnsim.log, PC application log $demo/pcapp.log" >&2
set +e
wait "$sim"
rc=$?
set -e
tail -n 4 "$demo/zarnsim.log" >&2
if [ "$once" -eq 1 ]; then exit "$rc"; fi
echo "demo: scenario ended (zarnsim exit $rc); the driver keeps running: Ctrl-C stops it" >&2
wait "$drv"
