#!/usr/bin/env bash
# Launch → main window visible: norvel-desktop (signed in) against a bare Qt
# WebEngine window, side by side on a private Xvfb display; medians and ratio.
#   bench/launch_bench.sh [BUILD_DIR] [RUNS]     (default build/ci, 7)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci}
cmake --build "$build" --target norvel-desktop norvel_bare_webengine >/dev/null
exec node bench/launch_bench.js "$build/norvel-desktop" "$build/bench/norvel_bare_webengine" "${2:-7}"
