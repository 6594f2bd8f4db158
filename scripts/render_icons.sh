#!/usr/bin/env bash
# Renders the application icon from its one drawing into the bundle icons:
#   render_icons.sh SOURCE.svg OUT_DIR
# OUT_DIR gets 32x32.png, 128x128.png, 128x128@2x.png, icon.icns and icon.ico.
set -euo pipefail
svg="$1"; out="$2"
mkdir -p "$out/sizes"
for size in 16 32 48 128 256 512; do
  rsvg-convert -w "$size" -h "$size" -o "$out/sizes/$size.png" "$svg"
done
cp "$out/sizes/32.png" "$out/32x32.png"
cp "$out/sizes/128.png" "$out/128x128.png"
cp "$out/sizes/256.png" "$out/128x128@2x.png"
png2icns "$out/icon.icns" "$out/sizes/16.png" "$out/sizes/32.png" "$out/sizes/48.png" "$out/sizes/128.png" \
  "$out/sizes/256.png" "$out/sizes/512.png" >/dev/null
icotool -c -o "$out/icon.ico" "$out/sizes/16.png" "$out/sizes/32.png" "$out/sizes/48.png" "$out/sizes/256.png"
