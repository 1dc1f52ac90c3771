#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/ (or $ZARN_FUZZ_BUILD_DIR) and
# runs each for a fixed time: scripts/fuzz.sh [seconds per target] [target...]
# (default 20 s, every target). Each run starts from the seed corpus in
# fuzz/corpus/<target> and the inputs earlier runs kept in
# build-fuzz/corpus/<target>; its executions and coverage are printed. A
# failing input is left in build-fuzz/artifacts/<target>/ and the script
# fails; once mended, copy the input into fuzz/crashes/<target>/ so the
# ordinary build replays it from then on.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${ZARN_FUZZ_BUILD_DIR:-$top/build-fuzz}")  # absolute: the targets change directory
seconds=${1:-20}
shift || true
all=(rx_machine stuff config_reader dde_frame field_conversion session telnet_input)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

"$top/scripts/setup.sh" clang libclang-rt-14-dev
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARN_FUZZ=ON -DZARN_BENCH=OFF >/dev/null
fi
ninja -C "$build" $(printf 'fuzz/fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
failed=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  log=$build/fuzz-$t.log
  echo "== fuzz_$t: ${seconds} s"
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
       -artifact_prefix="$artifacts/" "$corpus" "$top/fuzz/corpus/$t" >"$log" 2>&1; then
    # The last status line: executions, coverage (edges), features, corpus.
    grep -E '^#[0-9]+' "$log" | tail -1
    grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec' "$log" | tr '\n' ' '
    echo
  else
    failed=1
    echo "fuzz_$t FAILED; input kept in $artifacts/" >&2
    tail -40 "$log" >&2
  fi
done
exit $failed
