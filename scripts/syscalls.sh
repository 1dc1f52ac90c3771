#!/usr/bin/env bash
# System calls per request of the running driver, for each kind of request.
#
#   scripts/syscalls.sh [ROUNDS]          (default 5)
#
# For each kind, two runs of the real headless driver under `strace -c -f`,
# on the pseudo-terminal of zarnsim (one framed terminal, V = 0, the
# standard fixture): the kind's run repeats its series ROUNDS times after
# the preparation it needs; the base run does the same preparation alone.
# The difference of the two counts, over the difference of the messages
# the driver received (its "Rx" log lines), is the cost of one request of
# that kind; start-up, shutdown and the preparation cancel out.
#
#   setup  the controller's setup question "/NEBTYPE"
#   B.     preload series (F-1 .. F-4)
#   C.     global load by "C." (after a preload): file heads and bodies
#   X.     "X." series of the shared archive MAGAZZ
#   W.     "W." update series of MAGAZZ after 5 of its records changed
#   V.     "V." download series (700 bytes, a head and bodies)
#   D.     "D." download series
#
# Prints, per kind, the requests counted and the calls per request, in
# total and for every call name. Not measured: the time of the calls
# (strace slows each one down), and anything the kernel does outside a
# call (the pseudo-terminal's line discipline).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$top/build}
rounds=${1:-5}
case "$rounds" in '' | *[!0-9]*) echo "usage: $0 [ROUNDS]" >&2; exit 2 ;; esac
[ "$rounds" -ge 1 ] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }

command -v strace >/dev/null || "$top/scripts/setup.sh" strace
for p in "$build/zarndrv" "$build/tools/zarnsim"; do
  [ -x "$p" ] || { echo "$p missing: run scripts/build.sh first" >&2; exit 2; }
done

work=$(mktemp -d)
running=()
cleanup() {
  for p in "${running[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# repeat N TEXT: TEXT N times (TEXT holds its own newlines).
repeat() { local i; for ((i = 0; i < $1; i++)); do printf '%s' "$2"; done; }

# scenario KIND base|kind: the steps of that run.
scenario() {
  local kind=$1 run=$2 n=$rounds
  printf 'name %s-%s\nterminals 1-1\nconfig NEBTYPE = NEB-80\n' "$kind" "$run"
  case "$kind:$run" in
    setup:kind) repeat $((n * 20)) $'ask NEBTYPE = NEB-80\n' ;;
    B.:kind) repeat "$n" $'preload\n' ;;
    C.:base) repeat "$n" $'preload\n' ;;
    C.:kind) repeat "$n" $'preload\nload\n' ;;
    X.:kind) repeat "$n" $'xload MAGAZZ\n' ;;
    W.:base) printf 'xload MAGAZZ\n'; repeat "$n" $'edit MAGAZZ change 5\n' ;;
    W.:kind) printf 'xload MAGAZZ\n'; repeat "$n" $'edit MAGAZZ change 5\nwupdate MAGAZZ\n' ;;
    V.:kind) repeat "$n" $'vdownload RACCOLTA\n' ;;
    D.:kind) repeat "$n" $'download\n' ;;
    *:base) ;;
  esac
  printf 'wait 1\n'
}

# traced KIND RUN: runs the scenario against the traced driver; leaves
# DIR/counts (NAME CALLS lines) and DIR/rx (messages received).
traced() {
  local dir=$work/$1-$2
  mkdir -p "$dir/dde"
  chmod 700 "$dir/dde"
  scenario "$1" "$2" >"$dir/steps.txt"
  "$build/tools/zarnsim" --setup -d "$dir" -s "$dir/steps.txt" --verbosity 0 >"$dir/sim.log" 2>&1 &
  local sim=$!
  running+=("$sim")
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q '^zarnsim: fixture files written' "$dir/sim.log" 2>/dev/null && break
    sleep 0.1
  done
  ZARN_DDE_DIR=$dir/dde strace -c -f -o "$dir/strace.txt" "$build/zarndrv" -C "$dir" --headless \
    >"$dir/zarndrv.log" 2>&1 &
  local st=$!
  running+=("$st")
  local rc=0
  wait "$sim" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "zarnsim failed ($1, $2 run):" >&2
    cat "$dir/sim.log" >&2
    exit 1
  fi
  local drv
  drv=$(pgrep -P "$st")
  kill -TERM "$drv"
  wait "$st" || true
  # "% time  seconds  usecs/call  calls  [errors]  syscall": calls is the
  # fourth field, the name the last.
  awk '$NF != "syscall" && $NF != "total" && $1 !~ /^-/ && NF >= 5 { print $NF, $4 }' "$dir/strace.txt" \
    >"$dir/counts"
  grep -c 'Rx #' "$dir/zarndrv.log" >"$dir/rx" || true
}

kinds=(setup B. C. X. W. V. D.)
for k in "${kinds[@]}"; do
  traced "$k" base
  traced "$k" kind
done

echo "zarndrv system calls per request (strace -c -f, $rounds rounds; kind run minus base run)"
awk -v kinds="${kinds[*]}" -v work="$work" '
  BEGIN {
    nk = split(kinds, K, " ")
    for (i = 1; i <= nk; i++) {
      for (r = 0; r < 2; r++) {
        run = r ? "kind" : "base"
        f = work "/" K[i] "-" run
        getline rx < (f "/rx"); close(f "/rx")
        RX[i, run] = rx
        while ((getline line < (f "/counts")) > 0) {
          split(line, w, " ")
          C[i, run, w[1]] = w[2]
          names[w[1]] = 1
        }
        close(f "/counts")
      }
      req[i] = RX[i, "kind"] - RX[i, "base"]
    }
    printf "%-18s", "requests"
    for (i = 1; i <= nk; i++) printf " %8s", K[i]
    printf "\n%-18s", "counted"
    for (i = 1; i <= nk; i++) printf " %8d", req[i]
    printf "\n"
    for (n in names) {
      show = 0
      for (i = 1; i <= nk; i++) {
        d = (C[i, "kind", n] - C[i, "base", n]) / (req[i] > 0 ? req[i] : 1)
        V[n, i] = d
        T[i] += d
        if (d >= 0.05 || d <= -0.05) show = 1
      }
      if (show) list[n] = 1
    }
    printf "%-18s", "all calls"
    for (i = 1; i <= nk; i++) printf " %8.1f", T[i]
    printf "\n"
    cmd = "sort"
    for (n in list) {
      s = sprintf("%-18s", n)
      for (i = 1; i <= nk; i++) s = s sprintf(" %8.1f", V[n, i])
      print s | cmd
    }
    close(cmd)
  }'
