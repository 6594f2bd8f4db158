#!/usr/bin/env bash
# Builds the Debian package, installs it as a user would, runs it, and removes it again.
# usage: package_check.sh MAKE_TEST_MODEL VAD_MODEL SPEECH_WAV WORK_DIR
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
make_test_model="$1" vad_model="$2" speech="$3" work="$4"
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

"$ROOT/scripts/package.sh"
deb="$ROOT/build/package/brevora_0.1.0_amd64.deb"
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb"
trap 'as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q brevora >/dev/null' EXIT

version="$(brevora --version)"
[ "$version" = "Brevora 0.1.0" ] || { echo "unexpected version: $version"; exit 1; }
# The link scheme and the icon are known right after the install.
grep -q "x-scheme-handler/brevora=com.brevora.desktop.desktop" /usr/share/applications/mimeinfo.cache
[ -f /usr/share/icons/hicolor/256x256/apps/com.brevora.desktop.png ]
for program in /usr/bin/brevora /usr/bin/brevora-capture; do
  if ldd "$program" | grep "not found"; then echo "$program: unresolved libraries"; exit 1; fi
done

# A transcription with the installed engine: ggml must pick one of the packaged CPU variants.
rm -rf "$work" && mkdir -p "$work"
"$make_test_model" --tiny "$work/tiny.bin"
brevora-capture --model "$work/tiny.bin" --vad-model "$vad_model" --me "$speech" --others "$speech" --fast \
  >"$work/events.jsonl" 2>"$work/stderr.log" || { cat "$work/stderr.log"; exit 1; }
variant="$(grep -o "loaded CPU backend from /usr/lib/brevora/libggml-cpu-[a-z0-9_]*\.so" "$work/stderr.log" | head -1)" || {
  echo "no packaged CPU backend was loaded:"; cat "$work/stderr.log"; exit 1; }
grep -q '"event":"channel-finished"' "$work/events.jsonl" || { echo "capture did not finish"; exit 1; }
echo "package ok: $deb; $variant"
