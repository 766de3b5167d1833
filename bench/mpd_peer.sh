# The mpd peer for the import and rescan benchmarks (sourced).

# mpd_start DIR: starts an mpd of its own on DIR/music (which must exist),
# with its database, log and socket in DIR and no sound output; sets
# `mpd_pid` once it answers on DIR/socket.
mpd_start() {
  local tmp=$1
  cat > "$tmp/mpd.conf" <<CONF
music_directory "$tmp/music"
db_file "$tmp/mpd.db"
log_file "$tmp/mpd.log"
pid_file "$tmp/mpd.pid"
bind_to_address "$tmp/socket"
auto_update "no"
audio_output {
  type "null"
  name "null"
}
CONF
  mpd --no-daemon "$tmp/mpd.conf" 2>>"$tmp/mpd.err" &
  mpd_pid=$!
  for _ in $(seq 1 100); do mpc -q --host="$tmp/socket" status >/dev/null 2>&1 && break; sleep 0.05; done
}

# One fresh mpd: an empty music folder is indexed first, then the corpus is
# linked in and the timed update indexes it. Prints "seconds songs".
mpd_update() {
  local corpus=$1 tmp pid t0 t1 songs
  tmp=$(mktemp -d)
  mkdir "$tmp/music"
  mpd_start "$tmp"
  pid=$mpd_pid
  mpc -q --host="$tmp/socket" update --wait >/dev/null
  ln -s "$corpus" "$tmp/music/corpus"
  t0=$(date +%s.%N)
  mpc -q --host="$tmp/socket" update --wait >/dev/null
  t1=$(date +%s.%N)
  songs=$(mpc --host="$tmp/socket" stats | awk '/^Songs:/ { print $2 }')
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $songs"
}

# mpd_update_seconds CORPUS: only the seconds.
mpd_update_seconds() { mpd_update "$1" | cut -d' ' -f1; }
