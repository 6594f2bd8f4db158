#!/usr/bin/env bash
# Sets the machine up, builds and runs every test through CTest.
#   scripts/test.sh            Debug build with AddressSanitizer and UBSan (what CI runs)
#   scripts/test.sh --release  optimised build without sanitizers
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

mode=sanitize
case "${1:-}" in
  --release) mode=release ;;
  --sanitize|"") ;;
  *) echo "usage: $0 [--sanitize|--release]" >&2; exit 2 ;;
esac

"$ROOT/scripts/setup.sh"

if [ "$mode" = sanitize ]; then
  build="$ROOT/build/sanitize"
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBREVORA_SANITIZE=ON
else
  build="$ROOT/build/release"
  cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
exec ctest --output-on-failure --timeout 900 -j2
