#!/usr/bin/env bash
# Installs what is missing, builds the application and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"

build="${RAVLIN_BUILD:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"

app="$build/app/ravlin-recorder"
if [[ -x "$app" ]]; then
  exec "$app" "$@"
fi
echo "run: the application window is not built yet; built the libraries and tools in $build"
