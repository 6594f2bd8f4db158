#!/usr/bin/env bash
# The quality suite: real models and real voices through Brevora, scored against the truth.
#   quality/run.sh                       every model and scene (after a release build)
#   quality/run.sh --models tiny,parakeet --scenes dialogue --no-live
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(dirname "$HERE")"
"$HERE/setup.sh"
if [ ! -x "${BREVORA_QUALITY_BUILD:-$ROOT/build/release}/tools/capture/brevora-capture" ]; then
  cmake -S "$ROOT" -B "$ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVORA_GLSLC_CACHE="$ROOT/build/glslc-cache"
  cmake --build "$ROOT/build/release"
fi
exec "$ROOT/build/quality/venv/bin/python" "$HERE/suite.py" "$@"
