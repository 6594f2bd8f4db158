#!/usr/bin/env bash
# Builds the Debian package build/package/brevora_0.1.0_amd64.deb: an optimised build whose
# ggml CPU backend comes in every x86-64 variant and is chosen at start-up.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$ROOT/scripts/setup.sh"
build="$ROOT/build/package"
cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVORA_PORTABLE_CPU=ON \
  -DBREVORA_BUILD_TESTS=OFF -DBREVORA_BUILD_BENCHMARKS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DBREVORA_BUNDLE_TYPE=deb
cmake --build "$build"
(cd "$build" && cpack -G DEB >/dev/null)
echo "$build/brevora_0.1.0_amd64.deb"
