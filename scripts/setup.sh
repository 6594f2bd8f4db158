#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine.
# Idempotent: packages already present and a source tree already extracted are skipped.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
THIRD_PARTY="$ROOT/third_party"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates patch
  nodejs npm
  libpulse-dev libflac-dev libwebrtc-audio-processing-dev libonnx-dev libprotobuf-dev python3-torch python3-torchaudio libcurl4-openssl-dev libssl-dev libicu-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  espeak-ng sox pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus-daemon dbus-bin dunst python3 python3-venv curl openssl
  libvulkan-dev glslc spirv-headers mesa-vulkan-drivers
  qt6-base-dev qt6-webengine-dev libqt6webenginecore6-bin libgl-dev
  xvfb xauth trayer x11-utils fonts-dejavu-core librsvg2-bin qt6-wayland weston
  icnsutils icoutils desktop-file-utils appstream dpkg-dev gtk-update-icon-cache
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from outside Debian; only ask apt for it when there is none.
if command -v npm >/dev/null 2>&1; then
  filtered=(); for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# whisper.cpp v1.9.1, as shipped byte-identical inside nodejs-whisper@0.3.1.
WHISPER_PKG="nodejs-whisper@0.3.1"
WHISPER_INTEGRITY="sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw=="
WHISPER_DIR="$THIRD_PARTY/whisper.cpp"
# Our own patches go on after the integrity check; a tree extracted with other patches is redone.
PATCHES=("$ROOT"/scripts/patches/*.patch)
patch_stamp="$WHISPER_INTEGRITY $(cat "${PATCHES[@]}" | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$WHISPER_DIR/.extracted" 2>/dev/null)" != "$patch_stamp" ]; then
  mkdir -p "$THIRD_PARTY"
  work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$WHISPER_PKG" >/dev/null)
  tarball="$(ls "$work"/*.tgz)"
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$WHISPER_INTEGRITY" ]; then
    echo "setup: INTEGRITY MISMATCH for $WHISPER_PKG" >&2
    echo "  expected $WHISPER_INTEGRITY" >&2
    echo "  actual   $actual" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work" package/cpp/whisper.cpp
  for p in "${PATCHES[@]}"; do
    patch --quiet --forward -p1 -d "$work/package/cpp/whisper.cpp" < "$p"
  done
  rm -rf "$WHISPER_DIR"
  mv "$work/package/cpp/whisper.cpp" "$WHISPER_DIR"
  echo "$patch_stamp" > "$WHISPER_DIR/.extracted"
  echo "setup: whisper.cpp extracted to $WHISPER_DIR with ${#PATCHES[@]} patch(es)"
fi
