#!/usr/bin/env bash
# Idle memory of norvel-desktop (signed in) on a private Xvfb display with a
# tray host: RSS when started with --silent, PSS of all processes with the
# main window shown; medians.
#   bench/memory_bench.sh [BUILD_DIR] [RUNS]     (default build/ci, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
cmake --build "$build" --target norvel-desktop >/dev/null
exec node bench/memory_bench.js "$build/norvel-desktop" "${2:-5}"
