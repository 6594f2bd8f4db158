#!/usr/bin/env bash
# A private Wayland compositor for the window tests' Wayland lane: Weston's headless backend,
# drawing with pixman (so that weston-screenshooter can take pictures), in a runtime directory of
# its own.
#   wayland_server.sh start DIR   starts it, waits until its socket answers
#   wayland_server.sh stop DIR    stops it
# Clients reach it with WAYLAND_DISPLAY=DIR/run/wayland-brevora-test (an absolute path).
set -euo pipefail
cmd="$1"; dir="$2"

stop() {
  if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
  rm -f "$dir/pid"
}

case "$cmd" in
  start)
    stop
    rm -rf "$dir"; mkdir -p "$dir/run"; chmod 700 "$dir/run"
    XDG_RUNTIME_DIR="$dir/run" weston --backend=headless-backend.so --use-pixman --width=1600 --height=1000 \
      --socket=wayland-brevora-test --idle-time=0 --debug >"$dir/weston.log" 2>&1 &
    echo $! > "$dir/pid"
    for _ in $(seq 100); do [ -S "$dir/run/wayland-brevora-test" ] && break; sleep 0.1; done
    [ -S "$dir/run/wayland-brevora-test" ] || { echo "weston did not come up"; cat "$dir/weston.log"; exit 1; }
    ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
