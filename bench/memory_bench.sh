#!/usr/bin/env bash
# Idle memory of norvel-desktop (signed in) on a private Xvfb display with a
# tray host: RSS when started with --silent, PSS of all processes with the
# main window shown and one minute after the hidden window released its page;
# medians.
#   bench/memory_bench.sh [BUILD_DIR] [RUNS] [SCENARIOS]   (default build/ci, 5, silent,shown,released)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
cmake --build "$build" --target norvel-desktop >/dev/null
exec node bench/memory_bench.js "$build/norvel-desktop" "${2:-5}" "${3:-silent,shown,released}"
