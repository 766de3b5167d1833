# Sourced by the scripts that play through a real sound server: a private
# PulseAudio daemon with one null sink named "out", reached through a socket
# in a folder of its own. Nothing is shared with a sound server the machine
# may run: its home, runtime and config folders are private, it loads no
# default script, and no client autospawns one.

# start_pulse DIR: starts the daemon with its files in DIR and exports
# PULSE_SERVER (and a client config without autospawn) for what follows;
# sets `pulse_pid`. Fails, with the daemon's log, when it does not answer
# within 10 s. Its sink runs at 44.1 kHz, stereo.
start_pulse() {
  local dir=$1
  mkdir -p "$dir/home/.config/pulse" "$dir/run"
  chmod 700 "$dir/run"
  cat > "$dir/server.pa" <<PA
load-module module-null-sink sink_name=out rate=44100 channels=2
load-module module-native-protocol-unix socket=$dir/pulse.sock auth-anonymous=1
set-default-sink out
PA
  printf 'autospawn = no\n' > "$dir/client.conf"
  # Root may run a per-user daemon: it only warns that it is meant for
  # users. -n: no default script; the daemon never exits on its own. Like a
  # desktop's sound service it runs in a session of its own, so that the
  # scheduler weighs it apart from the programs it serves.
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
    PULSE_RUNTIME_PATH="$dir/run" PULSE_STATE_PATH="$dir/home/state" \
    setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    -F "$dir/server.pa" --log-target="file:$dir/pulse.log" &
  pulse_pid=$!
  export PULSE_SERVER="unix:$dir/pulse.sock" PULSE_CLIENTCONFIG="$dir/client.conf"
  local _
  for _ in $(seq 1 100); do
    pactl info > /dev/null 2>&1 && return 0
    kill -0 "$pulse_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: the private PulseAudio daemon did not start" >&2
  cat "$dir/pulse.log" >&2 2>/dev/null || true
  return 1
}

# stop_pulse: ends the daemon start_pulse started.
stop_pulse() {
  [ -n "${pulse_pid:-}" ] || return 0
  kill "$pulse_pid" 2>/dev/null || true
  wait "$pulse_pid" 2>/dev/null || true
  pulse_pid=
}

# start_recording FILE: records what the sink plays (raw 32-bit float,
# stereo, 44.1 kHz) into FILE until stop_recording, and into FILE.first the
# wall-clock time (ns) its first sound reached the sink; sets `rec_pid`. The
# recording starts within 10 s or this fails.
start_recording() {
  local file=$1 _
  python3 "$(dirname "${BASH_SOURCE[0]}")/tone.py" record "$file" &
  rec_pid=$!
  # The sink may be asleep for a while before it serves a new recording:
  # it is recording once a tenth of a second has come in.
  for _ in $(seq 1 100); do
    [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" -ge 35280 ] && return 0
    sleep 0.1
  done
  echo "FAIL: parec did not start recording" >&2
  return 1
}

stop_recording() {
  [ -n "${rec_pid:-}" ] || return 0
  kill "$rec_pid" 2>/dev/null || true
  wait "$rec_pid" 2>/dev/null || true
  rec_pid=
}
