#!/bin/bash
# The desktop entry, the metainfo and the icons as installed: valid for the desktop and
# AppStream tools, and tied together by one id.
. "$(dirname "$0")/common.sh"
share=$(staged "$DATADIR")
desktop=$share/applications/$APP_ID.desktop
metainfo=$share/metainfo/$APP_ID.metainfo.xml

# Both tools exit 0 on hints; any remark counts here.
out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] ||
  fail "desktop-file-validate: $out"
out=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1) ||
  fail "appstreamcli validate: $out"

grep -qx "Icon=$APP_ID" "$desktop" || fail "the desktop entry's Icon is not $APP_ID"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ -x "$(staged "$BINDIR")/${exec_line%% *}" ] || fail "Exec=$exec_line is not an installed program"
grep -q "<launchable type=\"desktop-id\">$APP_ID.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $APP_ID.desktop"

# The icons are opaque: PNGs without an alpha channel, at their folder's size.
for size in 16 32; do
  png=$share/icons/hicolor/${size}x${size}/apps/$APP_ID.png
  info=$(file -b "$png")
  grep -q "PNG image data, $size x $size, 8-bit/color RGB," <<<"$info" ||
    fail "${png#"$STAGE"}: $info"
done
xmllint --noout "$share/icons/hicolor/scalable/apps/$APP_ID.svg" || fail "the scalable icon is no XML"
finish
