#!/usr/bin/env bash
# Installs what is missing, builds the application and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

build="${RAVLIN_BUILD:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target ravlin-recorder

exec "$build/shell/ravlin-recorder" "$@"
