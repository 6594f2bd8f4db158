#!/usr/bin/env bash
# A private PipeWire with its pulse server (pipewire-pulse) for the audio tests, with the same
# devices and the same interface as pulse_server.sh:
#   pipewire_server.sh start DIR   starts it (its own D-Bus, runtime directory and socket)
#   pipewire_server.sh stop DIR    stops it
# Tests reach it with PULSE_SERVER=unix:DIR/native. DIR/daemon.pid is the pulse server's.
set -euo pipefail
cmd="$1"; dir="$2"
export XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" HOME="$dir"
export PULSE_SERVER="unix:$dir/native"

stop() {
  for f in keepalive daemon session; do
    if [ -f "$dir/$f.pids" ]; then xargs -r kill < "$dir/$f.pids" 2>/dev/null || true; fi
  done
  if [ -f "$dir/daemon.pid" ]; then kill -9 "$(cat "$dir/daemon.pid")" 2>/dev/null || true; fi
  sleep 0.2
  rm -f "$dir/daemon.pid" "$dir/"*.pids
}

case "$cmd" in
  start)
    stop
    rm -rf "$dir"; mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME"; chmod 700 "$XDG_RUNTIME_DIR"
    # The session manager (WirePlumber) keeps the defaults and needs a session bus.
    DBUS_SESSION_BUS_ADDRESS="$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$dir/dbus.pid" | head -1)"
    export DBUS_SESSION_BUS_ADDRESS
    cat "$dir/dbus.pid" >> "$dir/session.pids"
    pipewire >"$dir/pipewire.log" 2>&1 & echo $! >> "$dir/session.pids"
    for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
    wireplumber >"$dir/wireplumber.log" 2>&1 & echo $! >> "$dir/session.pids"
    pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 & echo $! > "$dir/daemon.pid"
    for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && break; sleep 0.1; done
    ln -sf "$XDG_RUNTIME_DIR/pulse/native" "$dir/native"
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null || { echo "pipewire-pulse did not come up"; cat "$dir/"*.log; exit 1; }
    pactl load-module module-null-sink sink_name=meeting_out rate=48000 channels=2 channel_map=front-left,front-right >/dev/null
    pactl load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 channel_map=mono >/dev/null
    pactl load-module module-remap-source source_name=mic master=mic_feed.monitor channels=1 channel_map=mono >/dev/null
    # The session manager takes a moment to see the new devices before they can be defaults.
    for _ in $(seq 50); do
      pactl set-default-sink meeting_out 2>/dev/null && pactl set-default-source mic 2>/dev/null &&
        [ "$(pactl get-default-sink)" = meeting_out ] && [ "$(pactl get-default-source)" = mic ] && break
      sleep 0.1
    done
    [ "$(pactl get-default-source)" = mic ] || { echo "pipewire: defaults not set"; exit 1; }
    ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
