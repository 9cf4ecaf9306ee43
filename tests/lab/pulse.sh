#!/usr/bin/env bash
# A private PulseAudio server for hand use, beside the one the tests start themselves.
#
#   tests/lab/pulse.sh start [DIR]     start it (runtime folder DIR, default /tmp/qv-pulse-hand) and
#                                      print the PULSE_SERVER line to export
#   tests/lab/pulse.sh sink NAME [RATE] [CHANNELS] [FORMAT]     add a null sink (an output device)
#   tests/lab/pulse.sh source NAME [RATE] [CHANNELS] [FORMAT]   add a null source (an input device)
#   tests/lab/pulse.sh default-sink NAME | default-source NAME
#   tests/lab/pulse.sh pactl ARGS...   run pactl against it
#   tests/lab/pulse.sh stop [DIR]      stop it by its PID and remove the folder
# Formats: s16le, s32le, float32le. Rates: 44100, 48000, 96000. Channels: 1 to 8.
set -euo pipefail
DIR=${QV_PULSE_DIR:-/tmp/qv-pulse-hand}
cmd=${1:-}
shift || true
socket() { echo "unix:$DIR/pulse/native"; }
ctl() { pactl --server="$(socket)" "$@"; }

case "$cmd" in
  start)
    DIR=${1:-$DIR}
    mkdir -p "$DIR" && chmod 700 "$DIR"
    XDG_RUNTIME_DIR="$DIR" HOME="$DIR" XDG_CONFIG_HOME="$DIR/config" pulseaudio -n --daemonize=yes \
      --exit-idle-time=-1 --disallow-exit --realtime=no --high-priority=no --use-pid-file=yes --disable-shm=yes \
      --log-target="file:$DIR/log" \
      --load="module-native-protocol-unix socket=$DIR/pulse/native auth-anonymous=1"
    for _ in $(seq 100); do ctl info >/dev/null 2>&1 && break; sleep 0.05; done
    ctl info >/dev/null
    echo "export PULSE_SERVER=$(socket)"
    ;;
  sink | source)
    name=$1 rate=${2:-48000} ch=${3:-2} fmt=${4:-s16le}
    if [ "$cmd" = sink ]; then desc="sink_properties='device.description=\"$name\"'"; else desc="description='$name'"; fi
    ctl load-module "module-null-$cmd" "${cmd}_name=$name" "rate=$rate" "channels=$ch" "format=$fmt" "$desc"
    ;;
  default-sink) ctl set-default-sink "$1" ;;
  default-source) ctl set-default-source "$1" ;;
  pactl) ctl "$@" ;;
  stop)
    DIR=${1:-$DIR}
    if [ -f "$DIR/pulse/pid" ]; then
      pid=$(cat "$DIR/pulse/pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -rf "$DIR"
    ;;
  *) sed -n '2,12p' "$0"; exit 2 ;;
esac
