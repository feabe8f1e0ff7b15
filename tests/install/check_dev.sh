#!/bin/bash
# A program builds against the installed libtw with what libtw.pc states and with the CMake
# package, and runs with the installed library.
. "$(dirname "$0")/common.sh"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=$(staged "$LIBDIR")

# The .pc file names the real prefix; the sysroot moves it into the staging folder.
export PKG_CONFIG_SYSROOT_DIR=$STAGE PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_PATH=
version=$(pkg-config --modversion libtw) || fail "pkg-config does not know libtw"
[ "$version" = "$LIBTW_VERSION" ] || fail "libtw.pc says version $version, not $LIBTW_VERSION"
flags=$(pkg-config --cflags --libs libtw)
# shellcheck disable=SC2086  # the flags are words
if cc -std=c17 -Wall -Werror -o "$work/consumer-pc" "$here/consumer/consumer.c" $flags; then
  LD_LIBRARY_PATH=$lib "$work/consumer-pc" || fail "the program built with pkg-config's flags fails"
else
  fail "a program does not build with pkg-config's flags: $flags"
fi
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR PKG_CONFIG_PATH

# The consumer checks that the package is libtw's version and leads into the install tree.
if cmake -S "$here/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$(staged .)" \
         -DEXPECTED_VERSION="$LIBTW_VERSION" -DEXPECTED_PREFIX="$STAGE" >"$work/log" 2>&1 &&
   cmake --build "$work/cmake" >>"$work/log" 2>&1; then
  LD_LIBRARY_PATH=$lib "$work/cmake/consumer" || fail "the program built with find_package(libtw) fails"
else
  cat "$work/log"
  fail "a program does not build with find_package(libtw)"
fi

# Another major version is a different library: the package must not accept the request.
next_major=$(( ${LIBTW_VERSION%%.*} + 1 ))
if cmake -S "$here/consumer" -B "$work/cmake-next" -G Ninja -DCMAKE_PREFIX_PATH="$(staged .)" \
         -DREQUESTED_VERSION="$next_major.0" >"$work/log" 2>&1; then
  fail "find_package(libtw $next_major.0) accepts libtw $LIBTW_VERSION"
fi
finish
