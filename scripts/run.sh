#!/usr/bin/env bash
# Sets the machine up, builds the optimised tree and runs what the project has to run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$ROOT/scripts/setup.sh"
build="$ROOT/build/release"
cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build"

# The desktop application is not built yet; the engine's benchmarks are what runs today.
exec "$build/bench/engine_bench" "$@"
