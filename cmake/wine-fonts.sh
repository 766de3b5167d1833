# Sourced by the scripts that start Wine: gives Wine a known set of fonts,
# exactly the font files of the packages the install script brings (Wine
# takes the host's fonts from fontconfig, so whatever else a machine has
# installed would otherwise change what the Windows build draws with).
#   wine_known_fonts DIR   links the files into DIR/fonts, writes
#                          DIR/fonts.conf and exports FONTCONFIG_FILE;
#                          sets WINE_FONTS_HASH to a short hash of the font
#                          set, so that a Wine prefix can be kept per set.
# Tests running at once share DIR: it is made anew only when the set changed,
# under a lock.
wine_known_fonts() {
  local dir=$1 here list hash
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  list=$(grep -v '^#' "$here/scripts/font-packages" | xargs dpkg -L 2>/dev/null | grep -E '\.(ttf|otf|ttc)$' | sort -u)
  hash=$(printf '%s' "$list" | sha256sum | cut -c1-12)
  mkdir -p "$dir"
  if [ "$(cat "$dir/set" 2>/dev/null)" != "$hash" ]; then
    (
      flock 9
      if [ "$(cat "$dir/set" 2>/dev/null)" != "$hash" ]; then
        rm -rf "$dir/fonts" "$dir/cache"
        mkdir -p "$dir/fonts" "$dir/cache"
        while IFS= read -r f; do
          [ -f "$f" ] && ln -s "$f" "$dir/fonts/$(basename "$f")"
        done <<<"$list"
        cat > "$dir/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>$dir/fonts</dir>
  <cachedir>$dir/cache</cachedir>
</fontconfig>
CONF
        echo "$hash" > "$dir/set"
      fi
    ) 9>"$dir.lock"
  fi
  export FONTCONFIG_FILE="$dir/fonts.conf"
  WINE_FONTS_HASH=$hash
}
