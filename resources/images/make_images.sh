#!/usr/bin/env bash
# Draws the program's images with ImageMagick: the launcher background and, per plan, the window
# icon and the launcher logo. Run it again after changing a colour or a size; the outputs are
# committed beside it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
font=DejaVu-Sans-Bold

# Launcher and window background: dark slate with a faint grid and a rising price line, drawn as
# separate segments (ImageMagick 6 closes an open stroked path).
points=(0,360 80,330 150,345 230,280 300,300 380,220 450,240 530,150 600,170 660,100)
segments=()
for ((i = 0; i + 1 < ${#points[@]}; i++)); do
  segments+=(-draw "line ${points[i]} ${points[i+1]}")
done
convert -size 660x440 gradient:'#2E3344'-'#1B1E29' \
  -stroke '#3A4056' -strokewidth 1 \
  -draw "line 0,110 660,110" -draw "line 0,220 660,220" -draw "line 0,330 660,330" \
  -draw "line 165,0 165,440" -draw "line 330,0 330,440" -draw "line 495,0 495,440" \
  -stroke '#3099F555' -strokewidth 9 "${segments[@]}" \
  -stroke '#3099F5' -strokewidth 3 "${segments[@]}" \
  -strip image_bg.png

# plan letter light dark
plans=("sova S #38BDF8 #0E7490" "kelda K #60A5FA #1D4ED8" "zimra Z #A78BFA #6D28D9")

for entry in "${plans[@]}"; do
  read -r plan letter light dark <<<"$entry"
  # A 256-pixel master: rounded tile, plan gradient, white letter and a small rising arrow.
  convert -size 256x256 xc:none \
    \( -size 256x256 gradient:"$light"-"$dark" \) \
    \( -size 256x256 xc:none -fill white -draw "roundrectangle 8,8 247,247 48,48" \) \
    -compose over -delete 0 -compose copy_opacity -composite \
    -fill white -font "$font" -pointsize 140 -gravity center -annotate +0-22 "$letter" \
    -gravity northwest -fill none -stroke '#FFFFFFCC' -strokewidth 10 \
    -draw "line 52,214 100,196" -draw "line 100,196 136,206" -draw "line 136,206 190,180" \
    -fill '#FFFFFFCC' -stroke none -draw "polygon 206,170 176,170 192,196" \
    "master_$plan.png"
  convert "master_$plan.png" -resize 150x150 -define icon:auto-resize=150,64,48,32,16 \
    "image_icon_${plan}_150x150.ico"
done
convert master_sova.png -resize 40x40 -strip image_logo_sova_png_40x40.png
convert master_kelda.png -resize 50x50 -strip image_logo_kelda_png_50x50.png
convert master_zimra.png -resize 50x50 -strip image_logo_zimra_png_50x50.png
rm -f master_*.png
