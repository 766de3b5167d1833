# Sourced by the end-to-end scripts that compare a window at 100 % with the
# same window at 150 %. Set plain_png and scaled_png (the two screenshots)
# and scratch (a folder for intermediate images) first.

scale_fail() { echo "FAIL: $*"; exit 1; }

# shot_pixel IMAGE X Y: "R,G,B".
shot_pixel() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:; }

# same X Y X2 Y2 WHAT: the 100 % pixel at (X, Y) and the 150 % one at (X2, Y2) agree.
same() {
  local a b
  a=$(shot_pixel "$plain_png" "$1" "$2")
  b=$(shot_pixel "$scaled_png" "$3" "$4")
  [ "$a" = "$b" ] || scale_fail "$5: ($1, $2) at 100 % is $a, ($3, $4) at 150 % is $b"
}

# The panels' edges: the sidebar 200 px wide at 100 %, 300 at 150 %, with
# its one-pixel rule as the last column; the transport bar 88 px high, 132
# at 150 %, its top rule one pixel.
check_panels() {
  same 198 300 298 450 "sidebar fill left of its rule"
  same 199 300 299 450 "the sidebar's rule"
  same 200 300 300 450 "central fill right of the rule"
  same 150 591 150 887 "sidebar above the bar"
  same 150 592 150 888 "the bar's top rule"
  same 150 593 150 889 "the bar's fill below its rule"
}

# ink IMAGE GEOMETRY: the bounding box (WxH) of pixels brighter than half.
ink() { convert "$1" -crop "$2" +repage -colorspace gray -threshold 50% -format "%@" info: | sed 's/+.*//'; }
# sharpness IMAGE: of the pixels with some ink (above 20 %), the share that
# are nearly full (above 70 %); a stretched bitmap spreads each edge.
sharpness() {
  convert "$1" -colorspace gray \( +clone -threshold 70% \) \( -clone 0 -threshold 20% \) -delete 0 \
    -format "%[fx:mean]\n" info: | awk 'NR == 1 { a = $1 } NR == 2 { print (a / $1) }'
}

# check_text WHAT BOX BOX2: the text in BOX at 100 % is in BOX2 at 150 %,
# 1.5 times as wide and tall, and sharper than the 100 % text stretched.
check_text() {
  local what=$1 plain_box=$2 scaled_box=$3
  local i100 i150
  i100=$(ink "$plain_png" "$plain_box")
  i150=$(ink "$scaled_png" "$scaled_box")
  # 1.5 times as wide and tall, to the hinting's rounding: each size puts
  # its letter heights and each glyph's advance on whole pixels.
  awk -v a="$i100" -v b="$i150" 'BEGIN { split(a, p, "x"); split(b, q, "x");
      exit !(q[1] >= 1.5 * p[1] * 0.88 && q[1] <= 1.5 * p[1] * 1.12 && q[2] >= 1.5 * p[2] - 3 && q[2] <= 1.5 * p[2] + 3) }' ||
    scale_fail "$what: ${i150} px at 150 %, ${i100} px at 100 %"
  convert "$plain_png" -crop "$plain_box" +repage "$scratch/p.png"
  convert "$scaled_png" -crop "$scaled_box" +repage "$scratch/s.png"
  convert "$scratch/p.png" -filter Triangle -resize 150% "$scratch/stretched.png"
  local sharp stretched
  sharp=$(sharpness "$scratch/s.png")
  stretched=$(sharpness "$scratch/stretched.png")
  awk -v s="$sharp" -v t="$stretched" 'BEGIN { exit !(s > t * 1.1) }' ||
    scale_fail "$what: at 150 % no sharper ($sharp) than the 100 % text stretched ($stretched)"
  echo "$what: ${i100} px -> ${i150} px; sharpness $sharp (the 100 % text stretched: $stretched)"
}
