#!/usr/bin/env bash
# Installs what is missing, builds a release build and runs the figures test of the real window
# (Xvfb, a private PulseAudio daemon); prints its [figure] lines.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

build="${RAVLIN_FIGURES_BUILD:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target e2e_figures_test
cd "$build"
ctest -R '^RealWindowFigures\.' --output-on-failure --no-tests=error -V | sed -n 's/^[0-9]*: \(\[figure\].*\)/\1/p'
