#!/bin/bash
# cpack builds the Debian packages; each holds exactly its files, under /usr, with its
# dependencies stated. Where allowed (see below), the packages are then installed on this
# machine, twcmd is run from them, and they are purged again.
. "$(dirname "$0")/common.sh"
command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
  skip "dpkg-deb and dpkg-shlibdeps are needed (Debian packages dpkg, dpkg-dev)"

work=$BUILD_DIR/tests/install/deb
rm -rf "$work"
# The programs' packages and libtw's, as the target deb makes them.
for config in CPackConfig.cmake CPackConfig-libtw.cmake; do
  cpack --config "$BUILD_DIR/$config" -G DEB -B "$work" >"$work.log" 2>&1 ||
    { cat "$work.log"; fail "cpack --config $config failed"; finish; }
done

# The programs' packages have the project's version, libtw's packages libtw's.
release=$VERSION-1 libtw_release=$LIBTW_VERSION-1
release_of() { case $1 in libtw*) echo "$libtw_release" ;; *) echo "$release" ;; esac; }
arch=$(dpkg --print-architecture)
# rel DIR: the folder as it lies in a package, whose prefix is /usr.
rel() { case $1 in /*) echo ".$1" ;; *) echo "./usr/$1" ;; esac; }
lib=$(rel "$LIBDIR") share=$(rel "$DATADIR") man1=$(rel "$MANDIR")/man1

# package FILE...: the files and links a package must hold, and nothing else.
declare -A expected
expected[vandrel]="$(rel "$BINDIR")/vandrel $man1/vandrel.1.gz
  $share/applications/$APP_ID.desktop $share/metainfo/$APP_ID.metainfo.xml
  $share/icons/hicolor/16x16/apps/$APP_ID.png $share/icons/hicolor/32x32/apps/$APP_ID.png
  $share/icons/hicolor/scalable/apps/$APP_ID.svg"
expected[twcmd]="$(rel "$BINDIR")/twcmd $man1/twcmd.1.gz"
expected[vandrel-cli]="$(rel "$BINDIR")/vandrel-cli $man1/vandrel-cli.1.gz
  $share/bash-completion/completions/vandrel-cli"
expected[libtw1]="$lib/libtw.so.1 $lib/$LIBTW_FILE $share/lintian/overrides/libtw1"
expected[libtw-dev]="$(rel "$INCLUDEDIR")/libtw.h $lib/libtw.so $lib/pkgconfig/libtw.pc
  $lib/cmake/libtw/libtwConfig.cmake $lib/cmake/libtw/libtwConfigVersion.cmake
  $lib/cmake/libtw/libtwTargets.cmake $lib/cmake/libtw/libtwTargets-${BUILD_CONFIG:-noconfig}.cmake"
expected[tarnwell-udev]="$(rel "$UDEV_RULES_DIR")/70-tarnwell.rules $share/tarnwell-udev/71-tarnwell-group.rules"
# Each package also carries the licence and its changelog where Debian looks for them.
for pkg in "${!expected[@]}"; do
  expected[$pkg]+=" ./usr/share/doc/$pkg/copyright ./usr/share/doc/$pkg/changelog.Debian.gz"
done

for pkg in "${!expected[@]}"; do
  pkg_arch=$arch; [ "$pkg" = tarnwell-udev ] && pkg_arch=all
  deb=$work/${pkg}_$(release_of "$pkg")_$pkg_arch.deb
  [ -f "$deb" ] || { fail "no package $(basename "$deb")"; continue; }
  contents=$(dpkg-deb --contents "$deb")
  files=$(awk '$1 !~ /^d/ { print $6 }' <<<"$contents" | sort)
  want=$(tr -s ' \n' '\n\n' <<<"${expected[$pkg]}" | sed '/^$/d' | sort)
  [ "$files" = "$want" ] || fail "$pkg holds:"$'\n'"$files"$'\n'"instead of:"$'\n'"$want"
  awk '$1 ~ /^........w/ && $1 !~ /^l/' <<<"$contents" | grep . && fail "$pkg has world-writable files"
  declare "depends_${pkg//-/_}=$(dpkg-deb --field "$deb" Depends)"
  # The changelog's latest entry is this package at this version.
  entry=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$pkg/changelog.Debian.gz" | zcat | head -1)
  [[ $entry == "$pkg ($(release_of "$pkg")) "* ]] || fail "$pkg's changelog begins: $entry"
done

# Depends: the sibling packages at this exact version, the libraries from dpkg-shlibdeps.
has_dep() { grep -qE "(^|, )$2( |,|$)" <<<"$1" || fail "${3}'s Depends lacks $2: $1"; }
has_dep "${depends_twcmd-}" "libtw1 \\(>= $libtw_release\\)" twcmd
has_dep "${depends_twcmd-}" "tarnwell-udev \\(= $release\\)" twcmd
has_dep "${depends_vandrel-}" "tarnwell-udev \\(= $release\\)" vandrel
has_dep "${depends_vandrel-}" "libqt6widgets6" vandrel
has_dep "${depends_vandrel-}" "libusb-1.0-0" vandrel
has_dep "${depends_libtw1-}" "libusb-1.0-0" libtw1
has_dep "${depends_libtw_dev-}" "libtw1 \\(= $libtw_release\\)" libtw-dev
has_dep "${depends_vandrel-}" "fonts-liberation" vandrel
has_dep "${depends_vandrel_cli-}" "tarnwell-udev \\(= $release\\)" vandrel-cli
has_dep "${depends_vandrel_cli-}" "libusb-1.0-0" vandrel-cli

# The linker's cache is refreshed when libtw1 comes or goes.
dpkg-deb --ctrl-tarfile "$work/libtw1_${libtw_release}_$arch.deb" | tar -xO ./triggers 2>/dev/null |
  grep -qx 'activate-noawait ldconfig' || fail "libtw1 has no ldconfig trigger"

# Files written at install time name the package's prefix, not a staging folder.
x=$work/extract
for pkg in vandrel libtw-dev; do dpkg-deb --extract "$work/${pkg}_$(release_of "$pkg")_$arch.deb" "$x"; done
grep -qx 'prefix=/usr' "$x/usr/${LIBDIR#/usr/}/pkgconfig/libtw.pc" 2>/dev/null ||
  fail "libtw.pc in libtw-dev does not name the prefix /usr"
out=$(appstreamcli validate-tree --no-net --no-color "$x" 2>&1) || fail "appstreamcli validate-tree: $out"

# lintian has no error or warning, but for two that do not apply here: the first upload of a
# package to Debian closes its "intent to package" bug, which these packages have none of; and
# this tree's prefix is /usr/local, whose library folder is lib, not the multiarch folder that
# a tree configured for /usr uses (where libtw.pc is where cross builds look for it).
if command -v lintian >/dev/null; then
  out=$(lintian --fail-on error,warning --suppress-tags \
          initial-upload-closes-no-bugs,pkg-config-unavailable-for-cross-compilation "$work"/*.deb 2>&1) ||
    fail "lintian: $(grep -v '^running with root privileges' <<<"$out")"
else
  echo "note: lintian is not installed (Debian package lintian); the packages are not linted"
fi

# Installing the packages changes the machine, so only CI (CI=true) does it, or whoever asks
# with TARNWELL_INSTALL_PACKAGES=1, as root, and not over packages of ours already there.
if [ "${CI:-}" != true ] && [ "${TARNWELL_INSTALL_PACKAGES:-}" != 1 ]; then
  echo "note: the packages are not installed here (set TARNWELL_INSTALL_PACKAGES=1 to do so)"
  finish
fi
[ "$(id -u)" -eq 0 ] || { echo "note: not root, the packages are not installed"; finish; }
packages=(tarnwell-udev libtw1 libtw-dev twcmd vandrel vandrel-cli)
if dpkg-query -W -f '${Status}\n' "${packages[@]}" 2>/dev/null | grep -q 'ok installed'; then
  echo "note: packages of ours are installed already; they are left alone"
  finish
fi
trap 'dpkg --purge "${packages[@]}" >/dev/null 2>&1' EXIT
debs=("$work"/*.deb)
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "${debs[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "the packages do not install"; finish; }

out=$(env -u LD_LIBRARY_PATH /usr/bin/twcmd 2>&1); status=$?
[ "$status" -eq 0 ] && grep -q '^Usage: ' <<<"$out" || fail "the packaged twcmd does not show its usage ($status): $out"
out=$(env -u LD_LIBRARY_PATH /usr/bin/twcmd getver 2>&1); status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 69 ] || fail "the packaged twcmd getver exits with $status: $out"
out=$(env -u LD_LIBRARY_PATH /usr/bin/vandrel-cli --version 2>&1) ||
  fail "the packaged vandrel-cli --version fails: $out"
[ "$(pkg-config --modversion libtw 2>&1)" = "$LIBTW_VERSION" ] || fail "pkg-config does not find the packaged libtw"

dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "the packages do not purge"; }
trap - EXIT
[ ! -e /usr/bin/twcmd ] || fail "/usr/bin/twcmd is left after the purge"
finish
