#!/usr/bin/env bash
# Sets the machine up, builds and runs every test through CTest.
#   scripts/test.sh            Debug build with AddressSanitizer and UBSan (what CI runs)
#   scripts/test.sh --tsan     Debug build with ThreadSanitizer
#   scripts/test.sh --release  optimised build without sanitizers
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

mode=sanitize
case "${1:-}" in
  --release) mode=release ;;
  --tsan) mode=tsan ;;
  --sanitize|"") ;;
  *) echo "usage: $0 [--sanitize|--tsan|--release]" >&2; exit 2 ;;
esac

"$ROOT/scripts/setup.sh"
"$ROOT/quality/setup.sh"

case "$mode" in
  sanitize) build="$ROOT/build/sanitize"; flags=(-DCMAKE_BUILD_TYPE=Debug -DBREVORA_SANITIZER=address) ;;
  # Mesa's Vulkan drivers are not instrumented: ThreadSanitizer checks the CPU path alone.
  tsan) build="$ROOT/build/tsan"; flags=(-DCMAKE_BUILD_TYPE=Debug -DBREVORA_SANITIZER=thread -DBREVORA_GPU=OFF) ;;
  release) build="$ROOT/build/release"; flags=(-DCMAKE_BUILD_TYPE=Release -DBREVORA_SANITIZER=) ;;
esac
cmake -S "$ROOT" -B "$build" -G Ninja "${flags[@]}" -DBREVORA_GLSLC_CACHE="$ROOT/build/glslc-cache"
cmake --build "$build"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan.supp}"
cd "$build"
exec ctest --output-on-failure --timeout 900 -j2
