#!/bin/sh
# Renders the drawings into the PNGs committed beside them (vandrel-16.png from vandrel-16.svg,
# vandrel-32.png from vandrel.svg), and the PNGs into the 256-colour icons of the Windows
# program (vandrel-16.ico, vandrel-32.ico), so that building needs no SVG renderer nor image
# converter. Run it after changing a drawing; needs rsvg-convert (Debian package
# librsvg2-bin) and convert (imagemagick).
set -eu
cd "$(dirname "$0")"
# The ground is painted by the drawings already; the background only keeps the PNGs free of an
# alpha channel, since the icons are opaque.
rsvg-convert --width 16 --height 16 --background-color '#2a6cc4' --output vandrel-16.png vandrel-16.svg
rsvg-convert --width 32 --height 32 --background-color '#2a6cc4' --output vandrel-32.png vandrel.svg
for size in 16 32; do
  convert vandrel-$size.png -alpha off -colors 256 -type Palette -compress None vandrel-$size.ico
done
