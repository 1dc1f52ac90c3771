#!/usr/bin/env bash
# Builds everything and runs the whole test suite. ZARN_CTEST_ARGS adds
# ctest options (CI gives "-LE qemu" and runs the qemu label on its own).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$top/build}
"$top/scripts/build.sh" "$@"
cd "$build"
# shellcheck disable=SC2086 # the options are words
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)" --timeout 600 ${ZARN_CTEST_ARGS:-}
