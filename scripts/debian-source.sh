# Fetches Debian source packages without touching the machine's apt
# configuration: a deb-src list derived from the machine's own sources is kept
# in a cache folder, with its own package lists. Sourced by the dependency
# scripts; needs `cache` set to that folder.
#   debsrc_update            makes the private list and reads it (once per cache)
#   debsrc_fetch PKG DEST    downloads PKG's source package into DEST
debsrc_opts=()

debsrc_update() {
  mkdir -p "$cache/lists/partial" "$cache/sources.list.d"
  local list="$cache/sources.list" f
  : > "$list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n -e 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >> "$list"
  fi
  rm -f "$cache"/sources.list.d/*
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -e 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$f" > "$cache/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n -e 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" > "$cache/sources.list.d/$(basename "$f")"
  done
  debsrc_opts=(-o "Dir::Etc::SourceList=$list" -o "Dir::Etc::SourceParts=$cache/sources.list.d"
               -o "Dir::State::Lists=$cache/lists" -o "Debug::NoLocking=1")
  # A list without sources (a third-party archive) fails alone; the download decides.
  apt-get "${debsrc_opts[@]}" update -qq || echo "debian-source: some source lists could not be read" >&2
}

debsrc_fetch() {
  local pkg=$1 dest=$2
  [ "${#debsrc_opts[@]}" -gt 0 ] || debsrc_update
  mkdir -p "$dest"
  (cd "$dest" && apt-get "${debsrc_opts[@]}" source --download-only "$pkg" >/dev/null) && return 0
  # A mirror may list a version it does not serve (yet): a security update
  # whose files are missing. An earlier version of the release does as well.
  case $pkg in *=*) return 1 ;; esac
  local v
  for v in $(apt-cache "${debsrc_opts[@]}" showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V); do
    echo "debian-source: trying $pkg $v" >&2
    (cd "$dest" && apt-get "${debsrc_opts[@]}" source --download-only "$pkg=$v" >/dev/null) && return 0
  done
  return 1
}
