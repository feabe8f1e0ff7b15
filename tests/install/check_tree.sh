#!/bin/bash
# The staged install has every file where the layout puts it, and the installed programs
# find what they need in the install tree, not in the build tree.
. "$(dirname "$0")/common.sh"

bin=$(staged "$BINDIR")
lib=$(staged "$LIBDIR")
share=$(staged "$DATADIR")
for f in "$bin/vandrel" "$bin/vandrel-cli" "$bin/twcmd" "$lib/libtw.so.1" "$lib/libtw.so" \
         "$(staged "$INCLUDEDIR")/libtw.h" "$lib/pkgconfig/libtw.pc" \
         "$lib/cmake/libtw/libtwConfig.cmake" "$lib/cmake/libtw/libtwConfigVersion.cmake" \
         "$lib/cmake/libtw/libtwTargets.cmake" "$lib/cmake/libtw/libtwTargets-${BUILD_CONFIG:-noconfig}.cmake" \
         "$(staged "$MANDIR")/man1/vandrel.1.gz" "$(staged "$MANDIR")/man1/twcmd.1.gz" \
         "$share/applications/$APP_ID.desktop" "$share/metainfo/$APP_ID.metainfo.xml" \
         "$share/icons/hicolor/16x16/apps/$APP_ID.png" "$share/icons/hicolor/32x32/apps/$APP_ID.png" \
         "$share/icons/hicolor/scalable/apps/$APP_ID.svg" \
         "$(staged "$UDEV_RULES_DIR")/70-tarnwell.rules" "$share/tarnwell-udev/71-tarnwell-group.rules"; do
  [ -e "$f" ] || fail "not installed: ${f#"$STAGE"}"
done

# libtw.so -> libtw.so.1 -> the real file, named with libtw's version, whose SONAME is libtw.so.1.
[ "$(readlink "$lib/libtw.so")" = libtw.so.1 ] || fail "libtw.so does not point to libtw.so.1"
real=$(readlink -f "$lib/libtw.so.1")
[ -f "$real" ] && [ ! -L "$real" ] || fail "libtw.so.1 does not lead to a file"
[ "$(basename "$real")" = "libtw.so.$LIBTW_VERSION" ] || fail "libtw's file is $(basename "$real"), not libtw.so.$LIBTW_VERSION"
readelf -d "$real" | grep -q 'SONAME.*\[libtw\.so\.1\]' || fail "libtw's SONAME is not libtw.so.1"

world_writable=$(find "$STAGE" -perm -o+w ! -type l)
[ -z "$world_writable" ] || fail "world-writable: $world_writable"
for p in vandrel vandrel-cli twcmd; do
  [ -x "$bin/$p" ] || fail "$p is not executable"
done

# A run path into the build tree would hide a broken install, as the build's libtw is
# still there; the installed programs must do without one.
for p in "$bin/twcmd" "$bin/vandrel" "$real"; do
  if readelf -d "$p" | grep -E 'R(UN)?PATH' | grep -qF "$BUILD_DIR"; then
    fail "${p#"$STAGE"} has a run path into the build tree"
  fi
done
for p in "$bin/twcmd" "$bin/vandrel"; do
  missing=$(env -u LD_LIBRARY_PATH ldd "$p" | grep 'not found')
  [ -z "$missing" ] || fail "${p#"$STAGE"} misses libraries: $missing"
done
loaded=$(env -u LD_LIBRARY_PATH ldd "$bin/twcmd" | awk '$1 == "libtw.so.1" { print $3 }')
[ "$(readlink -f "$loaded")" = "$real" ] || fail "the installed twcmd loads libtw from ${loaded:-nowhere}"

# The installed twcmd starts without LD_LIBRARY_PATH and shows its usage.
out=$(env -u LD_LIBRARY_PATH "$bin/twcmd" 2>&1); status=$?
[ "$status" -eq 0 ] || fail "twcmd without arguments exits with $status"
grep -q '^Usage: ' <<<"$out" || fail "twcmd shows no usage: $out"
grep -q '^getver ' <<<"$out" || fail "twcmd's usage lists no getver: $out"

# getver goes through libtw; without a Tarnwell device it reports that with status 69.
out=$(env -u LD_LIBRARY_PATH "$bin/twcmd" getver 2>&1); status=$?
if [ "$status" -eq 0 ]; then
  echo "note: a Tarnwell device is attached; twcmd getver printed: $out"
else
  [ "$status" -eq 69 ] || fail "twcmd getver without a device exits with $status: $out"
  grep -q '^ERROR: Cannot open tarnwell device$' <<<"$out" || fail "twcmd getver printed: $out"
fi
finish
