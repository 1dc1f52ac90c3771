#!/usr/bin/env bash
# A picture of the busy main window on a small screen, as a user sees it: an
# X server of 800x600 (Xvfb) with a window manager (openbox) that puts its
# frame around the window, the demo (scripts/demo.sh: zarnsim's terminals,
# the PC application, the driver with VISIBILE = 1) sending traffic, and the
# whole screen taken once the window has filled up.
#
#   scripts/screenshot.sh [OUTPUT.png]   (default: docs/screenshot-800x600.png)
#
# It then checks that the window, frame included, lies within the screen,
# and says where it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/docs/screenshot-800x600.png}
size=800x600
"$top/scripts/setup.sh" xvfb openbox x11-apps x11-utils netpbm
"$top/scripts/build.sh" >/dev/null

# The first display number nobody uses.
n=90
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
export DISPLAY=":$n"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

work=$(mktemp -d)
pids=()
cleanup() {
  trap - INT TERM EXIT
  # The demo first: its own trap ends the driver, zarnsim and the peers.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # wait_for WHAT SECONDS COMMAND...: until COMMAND succeeds
  local what=$1 tries=$(($2 * 10)); shift 2
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then echo "screenshot: no $what" >&2; exit 1; fi
    sleep 0.1
  done
}

Xvfb "$DISPLAY" -screen 0 "${size}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=("$!")
wait_for "X server on $DISPLAY" 20 xprop -root
openbox >"$work/openbox.log" 2>&1 &
pids+=("$!")
wait_for "window manager" 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'

# The demo's scenario, then loads over and over: the picture is taken while
# the terminals are still at work.
{
  cat "$top/scripts/demo-scenario.txt"
  for _ in $(seq 40); do printf "preload\nload\nmessage CIAO<01>MONDO expect-any\n"; done
} >"$work/scenario.txt"
ZARN_DEMO_DIR="$work/demo" "$top/scripts/demo.sh" "$work/scenario.txt" >"$work/demo.log" 2>&1 &
pids+=("$!")
wait_for "main window" 60 xwininfo -name zarndrv
# Busy: past the first series the list is full and scrolls.
wait_for "traffic" 120 grep -q '^line [0-9]* ob3: ok' "$work/demo/zarnsim.log"
sleep 2  # well into the loads
if grep -q '^zarnsim: \(PASS\|FAIL\)' "$work/demo/zarnsim.log"; then
  echo "screenshot: the scenario ended before the picture: the window would not be busy" >&2
  tail -20 "$work/demo/zarnsim.log" >&2
  exit 1
fi

mkdir -p "$(dirname "$out")"
xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$out"

# Where the window is, frame included: the client's place less the frame
# that the window manager reports around it.
info=$(xwininfo -name zarndrv)
x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
w=$(sed -n 's/.*Width: *//p' <<<"$info")
h=$(sed -n 's/.*Height: *//p' <<<"$info")
read -r fl fr ft fb < <(xprop -name zarndrv _NET_FRAME_EXTENTS | sed 's/.*= *//; s/,/ /g')
left=$((x - fl)) top_=$((y - ft)) right=$((x + w + fr)) bottom=$((y + h + fb))
echo "screenshot: $out: window zarndrv with its frame at $left,$top_ to $right,$bottom on a $size screen"
if [ "$left" -lt 0 ] || [ "$top_" -lt 0 ] || [ "$right" -gt "${size%x*}" ] || [ "$bottom" -gt "${size#*x}" ]; then
  echo "screenshot: the window reaches past the screen" >&2
  exit 1
fi
