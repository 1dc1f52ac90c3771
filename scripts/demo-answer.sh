#!/usr/bin/env bash
# A PC application (or debugger) for the demo: runs `zarn-dde MODE`, prints
# every message that arrives and answers it with "<terminal digit>OK".
#   demo-answer.sh ZARN_DDE_PROGRAM user|debugger
set -euo pipefail
zarn_dde=$1
mode=$2
coproc PEER { "$zarn_dde" "$mode" --wait 30000; }
peer=$PEER_PID
trap 'kill "$peer" 2>/dev/null || true' EXIT INT TERM
while IFS= read -r line <&"${PEER[0]}"; do
  echo "$mode got: $line"
  # The user sees the terminal digit first; the debugger gets the text only
  # and answers for terminal 1.
  if [ "$mode" = user ]; then digit=${line:0:1}; else digit=1; fi
  printf '%sOK\n' "$digit" >&"${PEER[1]}"
done
