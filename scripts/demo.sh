#!/usr/bin/env bash
# The demo: a simulated terminal network (zarnsim) on a pseudo-terminal, the
# driver pointed at it, and a PC application (zarn-dde) that answers the
# terminals' interactive messages, told phase by phase. Three runs:
#   1. the story (scripts/demo-scenario.txt, or SCENARIO alone);
#   2. the driver killed in the middle of a series and started again;
#   3. a noisy line.
# Ctrl-C stops everything.
#
#   scripts/demo.sh [--once] [SCENARIO]
#
# Each phase ends with the check that passed and its figures, beside the
# last lines of the driver's log; zarn-status and a summary at the end.
# The driver's whole log is in demo-run/zarndrv.log, the simulator's in
# demo-run/zarnsim.log. --once ends after the runs with the story's
# verdict instead of keeping its driver running.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$top/build}

once=0
if [ "${1:-}" = "--once" ]; then once=1; shift; fi
story=${1:-$top/scripts/demo-scenario.txt}
extra_runs=1
[ $# -eq 0 ] || extra_runs=0

demo=${ZARN_DEMO_DIR:-$top/demo-run}
mkdir -p "$demo"
tty=0
[ -t 1 ] && tty=1

pids=()
cleanup() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$demo"/*.pid "$demo"/*/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; rm -f "$f"; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A long step's progress from its own output (apt's package lines, ninja's
# [N/M]): in place on a terminal, every tenth of the way in a log.
progress() {
  local line status shown=-1 pct set_up=0
  while IFS= read -r line; do
    if [[ $line =~ ^\[([1-9][0-9]*)/([0-9]+)\]\ (.*)$ ]]; then
      if [ "$set_up" -gt 0 ]; then echo "demo: installed: $set_up packages set up"; set_up=0; fi
      pct=$((100 * BASH_REMATCH[1] / BASH_REMATCH[2]))
      status="demo: building: ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps ($pct %)"
      if [ $tty -eq 0 ]; then
        [ $((pct / 10)) -gt "$shown" ] || continue
        shown=$((pct / 10))
      fi
    elif [[ $line =~ ^Setting\ up\ ([^ :]+) ]]; then
      set_up=$((set_up + 1))
      status="demo: installing: $set_up packages set up (${BASH_REMATCH[1]})"
      [ $tty -eq 1 ] || [ $((set_up % 25)) -eq 0 ] || continue
    elif [[ $line =~ ^Installing:\ (.*)$ ]]; then
      echo "demo: installing the Debian packages the demo needs, with theirs: ${BASH_REMATCH[1]}"
      continue
    elif [[ $line =~ ^(E:|CMake\ Error|FAILED:) ]]; then
      echo "$line"
      continue
    else
      continue
    fi
    if [ $tty -eq 1 ]; then printf '\r\033[K%s' "${status:0:100}"; else echo "$status"; fi
  done
  if [ $tty -eq 1 ]; then printf '\r\033[K'; fi
  if [ $set_up -gt 0 ]; then echo "demo: installed: $set_up packages set up"; fi
}

echo "demo: checking the Debian packages and building the driver and its tools (in $build) ..."
started=$SECONDS
if ! "$top/scripts/build.sh" 2>&1 | tee "$demo/build.log" | progress; then
  tail -30 "$demo/build.log"
  echo "demo: the build failed (whole output in $demo/build.log)" >&2
  exit 1
fi
echo "demo: built in $((SECONDS - started)) s: zarndrv $("$build/zarndrv" --version | awk '{print $2}'), zarnsim, zarn-dde, zarn-status"

# "1 repeat", "2 repeats".
count() { if [ "$1" -eq 1 ]; then echo "1 $2"; else echo "$1 ${2}s"; fi; }

# The last lines of the driver's own log, indented beside the account (the
# raw RX/TX lines left out: they repeat the Rx line before them).
log_tail() {
  tail -n 40 "$1" 2>/dev/null | grep -vE '^[0-9: .-]*(RX|TX): ' | tail -n "${2:-2}" | cut -c1-110 |
    sed 's/^/      driver log | /'
}

# Starts the driver in DIR (windows when a display is there), its pid in DIR/zarndrv.pid.
start_driver() {
  local dir=$1 log=$2 mode=()
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then mode=(--headless); fi
  ZARN_DDE_DIR="$dir/dde" "$build/zarndrv" -C "$dir" "${mode[@]}" --timestamps >>"$log" 2>&1 &
  echo $! >"$dir/zarndrv.pid"
}

stop_driver() {
  local dir=$1 pid
  pid=$(cat "$dir/zarndrv.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  rm -f "$dir/zarndrv.pid"
}

# Starts zarnsim with SCENARIO in DIR (it writes the fixture and config.neb,
# COM1 = its line), adds the demo's own keys, and starts the driver.
start_run() {
  local dir=$1 scenario=$2
  shift 2
  mkdir -p "$dir/dde"
  chmod 700 "$dir/dde"
  rm -f "$dir/zarnsim.log" "$dir/zarndrv.log" "$dir/debugger.log"
  "$build/tools/zarnsim" --setup -d "$dir" -s "$scenario" --verbose "$@" >"$dir/zarnsim.log" 2>&1 &
  echo $! >"$dir/zarnsim.pid"
  for _ in $(seq 100); do
    grep -q '^zarnsim: fixture files written' "$dir/zarnsim.log" 2>/dev/null && break
    sleep 0.1
  done
  # VISIBILE = 1: a newcomer sees the main window.
  printf '\nDEBUGGER = %s\nVISIBILE = 1\n' "$demo/vud3d" >>"$dir/config.neb"
  start_driver "$dir" "$dir/zarndrv.log"
}

# Follows zarnsim's account of the run in DIR until it ends and says each
# phase of SCENARIO ("# phase: SENTENCE | CHECK") once its steps are done,
# with its check, figures and the driver's last log lines. Sets run_rc.
tell_run() {
  local dir=$1 scenario=$2 line n=0 text phase=-1
  local -a sentence check last
  local -A phase_of
  while IFS= read -r text; do
    n=$((n + 1))
    if [[ $text =~ ^#\ phase:\ (.*)\ \|\ (.*)$ ]]; then
      phase=$((phase + 1))
      sentence[phase]=${BASH_REMATCH[1]}
      check[phase]=${BASH_REMATCH[2]}
    elif [ "$phase" -ge 0 ] && [[ $text =~ ^[a-z] ]]; then
      phase_of[$n]=$phase
      last[phase]=$n
    fi
  done <"$scenario"
  local messages=0 repeats=0 terminals="" failed=0 at=-1 step=""
  while IFS= read -r line; do
    if [[ $line =~ ^\ \ T([0-9]+)\ line\ [0-9]+\ .*:\ (ok|FAILED) ]]; then
      [[ " $terminals " == *" ${BASH_REMATCH[1]} "* ]] || terminals+=" ${BASH_REMATCH[1]}"
    elif [[ $line =~ ^\ \ ([0-9]+)\ messages,\ ([0-9]+)\ repeats ]]; then
      messages=$((messages + BASH_REMATCH[1]))
      repeats=$((repeats + BASH_REMATCH[2]))
    elif [[ $line =~ ^line\ ([0-9]+)\ .*:\ (ok|FAILED|interrupted) ]]; then
      step=${BASH_REMATCH[1]}
      [ "${BASH_REMATCH[2]}" = ok ] || failed=$((failed + 1))
      at=${phase_of[$step]:--1}
    elif [[ $line =~ ^FAIL\  ]]; then
      echo "demo: $line"
    fi
    # A phase is told once its last step and that step's figures are in.
    if [ "$at" -ge 0 ] && [[ $line =~ ^\ \ [0-9]+\ messages ]] && [ "$step" = "${last[at]}" ]; then
      local count
      count=$(wc -w <<<"$terminals")
      local where=" on $count terminals"
      [ "$count" -gt 0 ] || where=""
      if [ "$failed" -eq 0 ]; then
        echo "- ${sentence[at]}: ${check[at]}$where ($(count "$messages" message), $(count "$repeats" repeat))."
      else
        echo "- ${sentence[at]}: FAILED in $failed steps (see $dir/zarnsim.log)."
      fi
      log_tail "$dir/zarndrv.log"
      messages=0 repeats=0 terminals="" failed=0 at=-1
    fi
  done < <(tail -n +1 -f --pid="$(cat "$dir/zarnsim.pid")" "$dir/zarnsim.log")
  set +e
  wait "$(cat "$dir/zarnsim.pid")"
  run_rc=$?
  set -e
  rm -f "$dir/zarnsim.pid"
}

# The debugger the driver starts for a "Y." message: its base name is its
# DDE service name.
cat >"$demo/vud3d" <<SCRIPT
#!/usr/bin/env bash
# Demo debugger: answers every message with "<terminal>OK". It stays the
# parent of its helpers, so the driver finds it running by this name.
"$top/scripts/demo-answer.sh" "$build/tools/zarn-dde" debugger >>"$demo/debugger.log" 2>&1
SCRIPT
chmod +x "$demo/vud3d"

# 1. The story.
echo
echo "1. Four terminals of two groups behind a simulated network controller, on a pseudo-terminal"
echo "   as the serial line; a PC application answers their messages (scenario $(basename "$story"))."
start_run "$demo" "$story"
export ZARN_DDE_DIR="$demo/dde"
"$top/scripts/demo-answer.sh" "$build/tools/zarn-dde" user >"$demo/pcapp.log" 2>&1 &
pids+=("$!")
tell_run "$demo" "$story"
story_rc=$run_rc
sleep 0.5  # the peers print their last answers
sent=$(sed -n 's/^  messages \([0-9]*\),.*/\1/p' "$demo/zarnsim.log")
replies=$(sed -n 's/.*, replies \([0-9]*\),.*/\1/p' "$demo/zarnsim.log")
got=$(grep -c 'Rx #' "$demo/zarndrv.log" || true)
hello=$(grep -c '^zarnsim: the driver answers' "$demo/zarnsim.log" || true)
probes=$(sed -n 's/.*, probes \([0-9]*\),.*/\1/p' "$demo/zarnsim.log")
terminals=$(sed -n 's/^zarnsim: scenario .*, \([0-9]*\) terminals,.*/\1/p' "$demo/zarnsim.log")
unanswered=$(grep -cE '^(on [0-9,-]+ )?(ask [^=]*|ripeto)$' "$story" || true)
message_steps=$(grep -cE '^message .*expect' "$story" || true)
debug_steps=$(grep -cE '^(on [0-9,-]+ )?debug .*expect' "$story" || true)
user_answers=$(grep -c '^user got:' "$demo/pcapp.log" || true)
debugger_answers=$(grep -c '^debugger got:' "$demo/debugger.log" 2>/dev/null || true)
extra="and the $hello by which zarnsim saw the driver up"
[ "$probes" -eq 0 ] || extra="the $probes questions zarnsim asked when the line was quiet (to learn whether a reply was lost) $extra"
silent=$((user_answers + debugger_answers + unanswered))
{
  echo "The story: zarnsim $(grep -E '^zarnsim: (PASS|FAIL)' "$demo/zarnsim.log" | cut -d' ' -f2)."
  echo "zarnsim sent $sent messages; the driver's log shows $got received: those $sent, $extra."
  probe_replies=""
  [ "$probes" -eq 0 ] || probe_replies=" ($probes of them to zarnsim's questions)"
  echo "$replies replies$probe_replies: the $((user_answers + debugger_answers)) interactive messages and $unanswered controller"
  echo "messages (a question config.neb has no key for, a \"Ripeto\") are answered by silence on the line."
  echo "The PC application answered $user_answers interactive messages ($message_steps message steps x $terminals"
  echo "terminals), the debugger $debugger_answers ($debug_steps debug step)."
} | paste -sd' ' | fold -s -w 96 | sed 's/ *$//; s/^/  /'
[ "$got" -eq $((sent + probes + hello)) ] ||
  echo "  demo: the counts differ: the driver received $got, zarnsim sent $sent + $probes + $hello" >&2
[ "$replies" -eq $((sent - silent + probes)) ] ||
  echo "  demo: the counts differ: $replies replies to $sent messages, $silent expecting none" >&2

if [ $extra_runs -eq 1 ]; then
  # 2. The driver killed in the middle of the global load, then started again.
  run=$demo/restart
  mkdir -p "$run"
  echo
  echo "2. The driver is killed in the middle of a series and started again."
  start_run "$run" "$top/scripts/demo-restart.txt" --lossy
  for _ in $(seq 600); do
    [ "$(grep -c '\[1\]: <1C\.' "$run/zarndrv.log" 2>/dev/null)" -ge 8 ] && break
    sleep 0.02
  done
  { kill -KILL "$(cat "$run/zarndrv.pid")" && wait "$(cat "$run/zarndrv.pid")"; } 2>/dev/null || true
  last=$(grep 'Rx #' "$run/zarndrv.log" | tail -1 | sed 's/.*: <\(.*\)>$/\1/')
  echo "- The driver is killed (SIGKILL) during the global load, the last request it got $last;"
  echo "  its status file, zarnsts.tmp, says where each terminal is (zarn-status):"
  "$build/tools/zarn-status" -C "$run" | sed 's/^/      /'
  log_tail "$run/zarndrv.log" 2
  sleep 1
  echo "--- driver started again ---" >>"$run/zarndrv.log"
  start_driver "$run" "$run/zarndrv.log"
  after() { sed -n '/--- driver started again ---/,$p' "$run/zarndrv.log"; }
  for _ in $(seq 200); do
    [ "$(after | grep -c '###')" -ge 1 ] && break
    sleep 0.05
  done
  asked_again=$(after | grep -m1 '\[1\]: <1C\.' | sed 's/.*: <\(.*\)>$/\1/')
  echo "- Started again, the driver reads zarnsts.tmp, and the terminals' next requests (terminal 1: $asked_again)"
  echo "  go on with the load list where the status file left each of them, not from its start:"
  after | grep -m2 '###' | cut -c1-110 | sed 's/^/      driver log | /'
  tell_run "$run" "$top/scripts/demo-restart.txt"
  restart_rc=$run_rc
  repeats=$(sed -n 's/.*, repeats \([0-9]*\),.*/\1/p' "$run/zarnsim.log")
  echo "  The restart: zarnsim $(grep -E '^zarnsim: (PASS|FAIL)' "$run/zarnsim.log" | cut -d' ' -f2):" \
    "the series went on from the status file ($(count "$repeats" request) repeated)."
  stop_driver "$run"

  # 3. Line noise.
  run=$demo/noise
  mkdir -p "$run"
  echo
  echo "3. A noisy line: 2 bytes in 1000 both ways corrupted, dropped or duplicated."
  start_run "$run" "$top/scripts/demo-noise.txt"
  tell_run "$run" "$top/scripts/demo-noise.txt"
  noise_rc=$run_rc
  report=$(grep -A4 '^zarnsim: scenario' "$run/zarnsim.log")
  field() { sed -n "s/.*$1 \\([0-9]*\\).*/\\1/p" <<<"$2"; }
  to=$(sed -n 's/^  faults to the driver: \(.*\); from the driver: .*/\1/p' <<<"$report")
  from=$(sed -n 's/.*; from the driver: //p' <<<"$report")
  echo "  The noise: zarnsim $(grep -E '^zarnsim: (PASS|FAIL)' "$run/zarnsim.log" | cut -d' ' -f2): it damaged the bytes" \
    "to the driver ($to) and those from it ($from)."
  echo "  What it cost: $(count "$(field repeats "$report")" request) repeated, $(count "$(field 'damaged frames' "$report")" frame)" \
    "found damaged, $(count "$(field 'NAKs received' "$report")" NAK) from the driver; every copy still byte-exact."
  stop_driver "$run"
  [ "$restart_rc" -eq 0 ] || story_rc=$restart_rc
  [ "$noise_rc" -eq 0 ] || story_rc=$noise_rc
fi

echo
echo "zarn-status of the story's site ($demo): each terminal's last series and request, from zarnsts.tmp"
"$build/tools/zarn-status" -C "$demo" | sed 's/^/  /' || true
echo "demo: logs in $demo (zarndrv.log, zarnsim.log, pcapp.log; restart/ and noise/ for runs 2 and 3)"
if [ "$once" -eq 1 ]; then exit "$story_rc"; fi
echo "demo: done (exit $story_rc); the story's driver keeps running: Ctrl-C stops it"
wait "$(cat "$demo/zarndrv.pid")"
