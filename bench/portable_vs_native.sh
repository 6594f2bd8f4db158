#!/usr/bin/env bash
# Transcription speed of the package's portable build (ggml's CPU backend picked at run time from
# every x86-64 level) against the build from source (one CPU module for this machine's instruction
# sets): the same segment on a slice of a large-v3-turbo-shaped model (its widths, 4 encoder
# layers), RUNS times each, the two builds taking turns so that the machine's drift hits both
# alike. Prints every run, the best and the median of each, and their ratios.
# usage: bench/portable_vs_native.sh [RUNS]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-8}"
native="$ROOT/build/release" portable="$ROOT/build/package"

cmake -S "$ROOT" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake -S "$ROOT" -B "$portable" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVORA_PORTABLE_CPU=ON \
  -DBREVORA_BUILD_TESTS=ON -DBREVORA_BUILD_BENCHMARKS=ON -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$native" --target whisper_bench
cmake --build "$portable" --target whisper_bench
# One generated model for both, so both decode the same weights.
mkdir -p "$native/bench-models"
[ -e "$portable/bench-models" ] || ln -s "$native/bench-models" "$portable/bench-models"

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
measure() {  # tree, run
  "$1/bench/whisper_bench" --benchmark_filter='^BM_TurboSliceOneSegment/' \
    --benchmark_format=json 2>"$results/$(basename "$1").log" >"$results/$(basename "$1")-$2.json"
}
for run in $(seq "$runs"); do
  measure "$native" "$run"
  measure "$portable" "$run"
done
grep -o "loaded CPU backend from [^ ]*" "$results/package.log" | sort -u

python3 - "$results" "$runs" <<'PY'
import json, statistics, sys
def full_s(tree):
    return [json.load(open(f"{sys.argv[1]}/{tree}-{run}.json"))["benchmarks"][0]["full_s"]
            for run in range(1, int(sys.argv[2]) + 1)]
native, portable = full_s("release"), full_s("package")
for name, runs in (("native", native), ("portable", portable)):
    print(f"{name:9} whisper_full {' '.join(f'{s:.2f}' for s in runs)} s"
          f"  best {min(runs):.2f} s  median {statistics.median(runs):.2f} s")
print(f"portable / native: best {min(portable) / min(native):.3f}"
      f"  median {statistics.median(portable) / statistics.median(native):.3f}")
PY
