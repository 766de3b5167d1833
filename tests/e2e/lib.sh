# Helpers for the end-to-end scripts, sourced inside an Xvfb session.

# wait_for_window PID: prints the id of the window named "Tolvaren" once it is
# mapped (20 s of wall time at most); on time-out kills PID and fails, saying
# whether the program was still running.
wait_for_window() {
  local pid=$1 wid=
  local deadline=$(( $(date +%s%N) + 20000000000 ))
  while [ "$(date +%s%N)" -lt "$deadline" ]; do
    wid=$(xdotool search --name '^Tolvaren$' 2>/dev/null | head -n 1)
    if [ -n "$wid" ]; then
      echo "$wid"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null
      echo "no window named Tolvaren: the program ended with status $?" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "no window named Tolvaren after 20 s (the program is still running)" >&2
  kill "$pid" 2>/dev/null
  return 1
}

# wait_for_exit PID: gives the program 5 s to end after a quit request.
wait_for_exit() {
  local pid=$1
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# poll SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails
# after SECONDS. COMMAND's arguments are expanded once, by the caller: put
# what must be looked at anew into a function.
poll() {
  local seconds=$1
  shift
  local deadline=$(( $(date +%s%N) + seconds * 1000000000 ))
  while :; do
    "$@" && return 0
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# pixel WID X Y: the window's pixel as "R,G,B".
pixel() {
  import -window "$1" -crop "1x1+$2+$3" -depth 8 txt:- 2>/dev/null | tail -n 1 | sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}

# wait_for_drawn WID: waits (10 s at most) until the window shows the
# sidebar's fill, that is until its first frame is on screen.
drawn() { test "$(pixel "$1" 100 300)" = "14,14,14"; }
wait_for_drawn() {
  poll 10 drawn "$1"
}

# start_lookup_server DIR ANSWER_JSON [REQUEST_LOG]: starts lookup_server.py in
# the background, its output in DIR; sets `server` (its pid) and `port`. Fails
# when it does not say its port within 5 s.
start_lookup_server() {
  local dir=$1
  shift
  python3 "$(dirname "${BASH_SOURCE[0]}")/lookup_server.py" "$@" > "$dir/port.txt" &
  server=$!
  for _ in $(seq 1 100); do [ -s "$dir/port.txt" ] && break; sleep 0.05; done
  port=$(head -n 1 "$dir/port.txt")
  [ -n "$port" ] || { echo "FAIL: the local server did not start"; return 1; }
}
