#!/bin/sh
# Renders the drawings into the PNGs committed beside them (vandrel-16.png from vandrel-16.svg,
# vandrel-32.png from vandrel.svg), so that building needs no SVG renderer. Run it after
# changing a drawing; needs rsvg-convert (Debian package librsvg2-bin).
set -eu
cd "$(dirname "$0")"
# The ground is painted by the drawings already; the background only keeps the PNGs free of an
# alpha channel, since the icons are opaque.
rsvg-convert --width 16 --height 16 --background-color '#2a6cc4' --output vandrel-16.png vandrel-16.svg
rsvg-convert --width 32 --height 32 --background-color '#2a6cc4' --output vandrel-32.png vandrel.svg
