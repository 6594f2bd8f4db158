#!/usr/bin/env bash
# A private PulseAudio server for the audio tests.
#   pulse_server.sh start DIR   starts it (as root, no D-Bus), waits until it answers
#   pulse_server.sh start-bare DIR   the same without any sink or source
#   pulse_server.sh stop DIR    stops it
# Tests reach it with PULSE_SERVER=unix:DIR/native and PULSE_COOKIE=DIR/cookie.
# Sinks: meeting_out (2 ch, 48 kHz, the default: "system output") and mic_feed, whose monitor is
# remapped into the source "mic" (the default: "microphone").
set -euo pipefail
cmd="$1"; dir="$2"
export PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" PULSE_SERVER="unix:$dir/native" \
       PULSE_COOKIE="$dir/cookie" HOME="$dir"

stop() {
  if [ -f "$dir/keepalive.pids" ]; then xargs -r kill < "$dir/keepalive.pids" 2>/dev/null || true; fi
  if [ -f "$dir/daemon.pid" ]; then
    pid="$(cat "$dir/daemon.pid")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/daemon.pid" "$dir/keepalive.pids"
}

launch() {
  pulseaudio --daemonize=no --system=false --exit-idle-time=-1 --disallow-exit=true \
    --realtime=no --high-priority=no --use-pid-file=no --log-target=file:"$dir/daemon.log" \
    -n --file="$dir/default.pa" >/dev/null 2>&1 &
  echo $! > "$dir/daemon.pid"
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl info >/dev/null || { echo "pulseaudio did not come up"; cat "$dir/daemon.log"; exit 1; }
}

prepare() {
  stop
  rm -rf "$dir"; mkdir -p "$dir/runtime" "$dir/state"
  echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native" > "$dir/default.pa"
}

case "$cmd" in
  start-bare)
    # No sinks, no sources: nothing is default.
    prepare
    launch
    ;;
  start)
    prepare
    cat >> "$dir/default.pa" <<PA
load-module module-null-sink sink_name=meeting_out rate=48000 channels=2 channel_map=front-left,front-right
load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 channel_map=mono
load-module module-remap-source source_name=mic master=mic_feed.monitor channels=1 channel_map=mono
set-default-sink meeting_out
set-default-source mic
PA
    launch
    # An idle null sink renders far ahead, so a new recorder would lose its first seconds: keep a
    # low-latency reader on each monitor and wake each sink once.
    for sink in meeting_out mic_feed; do
      parec --latency-msec=20 -d "$sink.monitor" >/dev/null 2>&1 &
      echo $! >> "$dir/keepalive.pids"
      pactl suspend-sink "$sink" 1; pactl suspend-sink "$sink" 0
    done
    ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
