#!/bin/bash
# The manual pages as installed render without a warning from man or groff, and the exit
# statuses that twcmd's usage lists are the ones its page explains.
. "$(dirname "$0")/common.sh"
man1=$(staged "$MANDIR")/man1
for page in vandrel twcmd; do
  err=$(MANWIDTH=80 man --warnings -l "$man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$err" ] || fail "$page(1) renders with warnings: $err"
  text=$(MANWIDTH=80 man -l "$man1/$page.1.gz" 2>/dev/null)
  grep -q "^NAME" <<<"$text" && grep -q "^ *$page - " <<<"$text" || fail "$page(1) has no NAME line"
  for section in SYNOPSIS DESCRIPTION "EXIT STATUS" "DEVICE ACCESS"; do
    grep -q "^$section" <<<"$text" || fail "$page(1) lacks $section"
  done
done

twcmd_page=$(MANWIDTH=80 man -l "$man1/twcmd.1.gz" 2>/dev/null | sed -n '/^EXIT STATUS/,/^[A-Z]/p')
statuses=$(env -u LD_LIBRARY_PATH "$(staged "$BINDIR")/twcmd" | sed -n '/^Exit status:/,$s/^ *\([0-9][0-9]*\) .*/\1/p')
[ -n "$statuses" ] || fail "twcmd's usage lists no exit statuses"
for s in $statuses; do
  grep -qE "^ +$s( |$)" <<<"$twcmd_page" || fail "twcmd(1) does not explain exit status $s"
done
MANWIDTH=80 man -l "$man1/twcmd.1.gz" 2>/dev/null | grep -q LIBTW_TRACE || fail "twcmd(1) does not explain LIBTW_TRACE"
MANWIDTH=80 man -l "$man1/vandrel.1.gz" 2>/dev/null | grep -q 'vandrel/vandrel.ini' ||
  fail "vandrel(1) does not name the settings file"
finish
