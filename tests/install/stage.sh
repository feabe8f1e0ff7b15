#!/bin/bash
# Installs the build into a fresh staging folder, as a user's cmake --install would with
# DESTDIR, for the checks that look at the installed tree.
. "$(dirname "$0")/common.sh"
set -e
rm -rf "$STAGE"
DESTDIR=$STAGE cmake --install "$BUILD_DIR"
