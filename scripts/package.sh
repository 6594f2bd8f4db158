#!/usr/bin/env bash
# Builds the Debian package: an optimised build whose ggml CPU backend comes in every x86-64
# variant and is chosen at start-up (build/package/brevora_0.1.0_amd64.deb). With
# BREVORA_PACKAGE_CPU=host the CPU backend is built for this machine's level alone
# (build/package-host/...): the same package otherwise, in a fraction of the time, for the tests.
# Prints the package's path last.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$ROOT/scripts/setup.sh"
case "${BREVORA_PACKAGE_CPU:-all}" in
  all) build="$ROOT/build/package"; portable=ON ;;
  host) build="$ROOT/build/package-host"; portable=OFF ;;
  *) echo "BREVORA_PACKAGE_CPU must be all or host" >&2; exit 2 ;;
esac
cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVORA_PORTABLE_CPU=$portable \
  -DBREVORA_BUILD_TESTS=OFF -DBREVORA_BUILD_BENCHMARKS=OFF -DBREVORA_GLSLC_CACHE="$ROOT/build/glslc-cache" \
  -DCMAKE_INSTALL_PREFIX=/usr -DBREVORA_BUNDLE_TYPE=deb
cmake --build "$build"
(cd "$build" && cpack -G DEB >/dev/null)
deb="$build/brevora_0.1.0_amd64.deb"
if [ "$portable" = ON ]; then
  # Every x86-64 level ggml builds for this compiler must be in the package.
  expected="$(find "$build/bin" -maxdepth 1 -name 'libggml-cpu-*.so' -printf '%f\n' | sort)"
  packaged="$(dpkg-deb -c "$deb" | grep -o 'libggml-cpu-[a-z0-9_]*\.so$' | sort)"
  [ -n "$expected" ] && [ "$expected" = "$packaged" ] || {
    echo "the package's CPU variants differ from those built:"; diff <(echo "$expected") <(echo "$packaged"); exit 1; }
fi
echo "$deb"
