#!/usr/bin/env bash
# Renders the program's icon from its SVG source into the PNG that the program and the desktop
# entry use. Run after changing kelvaro.svg and commit both files.
set -euo pipefail
cd "$(dirname "$0")"
convert -background none -density 96 kelvaro.svg -resize 256x256 PNG32:kelvaro.png
