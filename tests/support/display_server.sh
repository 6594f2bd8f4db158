#!/usr/bin/env bash
# A private X display for the window tests, with a system tray host.
#   display_server.sh start DIR :N   starts Xvfb on :N and trayer on it, waits until both answer
#   display_server.sh stop DIR       stops them
set -euo pipefail
cmd="$1"; dir="$2"

stop() {
  if [ -f "$dir/pids" ]; then xargs -r kill < "$dir/pids" 2>/dev/null || true; fi
  rm -f "$dir/pids"
}

case "$cmd" in
  start)
    display="$3"
    stop
    mkdir -p "$dir"
    # A display left by an earlier run that was killed.
    pkill -f "Xvfb $display " 2>/dev/null || true
    rm -f "/tmp/.X${display#:}-lock" "/tmp/.X11-unix/X${display#:}"
    Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
    echo $! >> "$dir/pids"
    for _ in $(seq 100); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
    xdpyinfo -display "$display" >/dev/null || { echo "Xvfb did not come up"; cat "$dir/xvfb.log"; exit 1; }
    DISPLAY="$display" trayer --edge top --align right --widthtype request --height 24 >"$dir/trayer.log" 2>&1 &
    echo $! >> "$dir/pids"
    # Tests that need the tray wait for it themselves; here only that trayer stays up.
    sleep 0.5
    kill -0 "$(tail -1 "$dir/pids")" || { echo "trayer did not start"; cat "$dir/trayer.log"; exit 1; }
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start DIR :N | stop DIR" >&2; exit 2
    ;;
esac
