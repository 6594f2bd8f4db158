#!/usr/bin/env bash
# Builds the Debian package, installs it as a user would, runs it, and removes it again. The CPU
# backend is built for this machine's level alone: that every level is packaged, the packaging
# script checks when it builds them all.
# usage: package_check.sh MAKE_TEST_MODEL VAD_MODEL SPEECH_WAV WORK_DIR
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
make_test_model="$1" vad_model="$2" speech="$3" work="$4"
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

deb="$(BREVORA_PACKAGE_CPU=host "$ROOT/scripts/package.sh" | tail -1)"
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb"
trap 'as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q brevora >/dev/null' EXIT

version="$(brevora --version)"
[ "$version" = "Brevora 0.1.0" ] || { echo "unexpected version: $version"; exit 1; }
# The link scheme and the icon are known right after the install.
grep -q "x-scheme-handler/brevora=com.brevora.desktop.desktop" /usr/share/applications/mimeinfo.cache
[ -f /usr/share/icons/hicolor/256x256/apps/com.brevora.desktop.png ]
# Native on Wayland sessions: Qt's platform plugin came with the package.
dpkg-query -W -f='${Depends}' brevora | grep -q "qt6-wayland"
[ -n "$(find /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms -name 'libqwayland-generic.so')" ]
# The launcher entry with its actions, and the software centre's description, as installed.
desktop-file-validate /usr/share/applications/com.brevora.desktop.desktop
appstreamcli validate --no-net /usr/share/metainfo/com.brevora.desktop.metainfo.xml
for program in /usr/bin/brevora /usr/bin/brevora-capture; do
  if ldd "$program" | grep "not found"; then echo "$program: unresolved libraries"; exit 1; fi
done

# Transcriptions with the installed engine: by default ggml must load the packaged CPU backend
# (Mesa's software Vulkan driver is a CPU-type device, skipped unless named); named, the
# packaged Vulkan module transcribes on it.
rm -rf "$work" && mkdir -p "$work"
"$make_test_model" --tiny "$work/tiny.bin"
"$make_test_model" --parakeet-tiny "$work/parakeet.bin"
transcribe() {  # name, model, environment...
  local name="$1" model="$2"; shift 2
  env "$@" brevora-capture --model "$model" --vad-model "$vad_model" --me "$speech" --others "$speech" --fast \
    >"$work/$name.jsonl" 2>"$work/$name.log" || { cat "$work/$name.log"; exit 1; }
  grep -q '"event":"channel-finished"' "$work/$name.jsonl" || { echo "$name: capture did not finish"; exit 1; }
}
transcribe cpu "$work/tiny.bin" -u GGML_VK_VISIBLE_DEVICES
variant="$(grep -o "loaded CPU backend from /usr/lib/brevora/libggml-cpu[-a-z0-9_]*\.so" "$work/cpu.log" | head -1)" || {
  echo "no packaged CPU backend was loaded:"; cat "$work/cpu.log"; exit 1; }
grep -q "^\[whisper\] transcribing on CPU (" "$work/cpu.log" || { echo "not on the CPU:"; cat "$work/cpu.log"; exit 1; }
transcribe vulkan "$work/tiny.bin" GGML_VK_VISIBLE_DEVICES=0
grep -q "loaded Vulkan backend from /usr/lib/brevora/libggml-vulkan.so" "$work/vulkan.log" &&
  device="$(grep -o "^\[whisper\] transcribing on Vulkan0 .*" "$work/vulkan.log")" || {
  echo "the packaged Vulkan module did not transcribe:"; cat "$work/vulkan.log"; exit 1; }
# The other transcriber, from the packaged parakeet library.
transcribe parakeet "$work/parakeet.bin" -u GGML_VK_VISIBLE_DEVICES
grep -q "^\[parakeet\] transcribing on CPU (" "$work/parakeet.log" &&
  grep -q '"text":"[^"]' "$work/parakeet.jsonl" || { echo "Parakeet did not transcribe:"; cat "$work/parakeet.log"; exit 1; }
echo "package ok: $deb; $variant; $device; parakeet on the CPU"
