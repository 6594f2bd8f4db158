#!/usr/bin/env bash
# Sets the machine up, builds the optimised tree and starts Brevora against the bundled demo web
# application (web/), served on loopback. Arguments go to the application.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$ROOT/scripts/setup.sh"
build="$ROOT/build/release"
cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVORA_GLSLC_CACHE="$ROOT/build/glslc-cache"
cmake --build "$build"

# The hosted web application is not part of this project; the demo page stands in for it.
exec 3< <(python3 "$ROOT/web/serve.py")
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
read -r port <&3
export BREVORA_WEB_ORIGIN="${BREVORA_WEB_ORIGIN:-http://127.0.0.1:$port}"
echo "run: demo web application at $BREVORA_WEB_ORIGIN"

# Chromium refuses its sandbox to root.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; starting on a virtual one (xvfb-run), nothing will be visible" >&2
  xvfb-run -a -s "-screen 0 1600x1000x24" "$build/app/brevora" "$@"
else
  "$build/app/brevora" "$@"
fi
