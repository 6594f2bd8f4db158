#!/usr/bin/env bash
# A desktop notification service on a private session bus, for the window tests: dbus-daemon,
# dunst on the test display, and dbus-monitor writing every notification it is asked to show.
#   notification_service.sh start DIR   prints the bus address once dunst answers
#   notification_service.sh stop DIR
set -euo pipefail
cmd="$1"; dir="$2"

stop() {
  for f in monitor.pid dunst.pid dbus.pid; do
    [ -f "$dir/$f" ] && kill "$(cat "$dir/$f")" 2>/dev/null || true
    rm -f "$dir/$f"
  done
}

case "$cmd" in
  start)
    stop
    rm -rf "$dir"; mkdir -p "$dir"
    dbus-daemon --session --fork --print-address=1 --print-pid=3 > "$dir/address" 3> "$dir/dbus.pid"
    export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$dir/address")"
    dunst > "$dir/dunst.log" 2>&1 &
    echo $! > "$dir/dunst.pid"
    for _ in $(seq 100); do
      dbus-send --session --print-reply --dest=org.freedesktop.Notifications /org/freedesktop/Notifications \
        org.freedesktop.Notifications.GetServerInformation >/dev/null 2>&1 && break
      sleep 0.1
    done
    dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
      > "$dir/notify.log" 2>&1 &
    echo $! > "$dir/monitor.pid"
    sleep 0.3
    echo "$DBUS_SESSION_BUS_ADDRESS"
    ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
