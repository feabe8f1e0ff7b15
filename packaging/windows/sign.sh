#!/usr/bin/env bash
# sign.sh FILE...: signs Windows programs, DLLs and installers in place with Authenticode
# (osslsigncode, SHA-256), with the certificate that the environment names:
#   TARNWELL_SIGN_PKCS12     a PKCS#12 file (.pfx) holding the certificate, its chain and key
#   TARNWELL_SIGN_PASSWORD   its password (empty when it has none)
#   TARNWELL_SIGN_TIMESTAMP  the URL of an RFC 3161 timestamp server, so that the signatures
#                            stay valid after the certificate expires; without it the files
#                            are signed untimestamped, with a warning (CI, offline)
# Without TARNWELL_SIGN_PKCS12 nothing is signed: the files stay as they are.
set -euo pipefail
if [ -z "${TARNWELL_SIGN_PKCS12:-}" ]; then
  echo "sign.sh: no certificate (TARNWELL_SIGN_PKCS12): $# file(s) left unsigned"
  exit 0
fi
command -v osslsigncode >/dev/null || { echo "sign.sh: osslsigncode is missing" >&2; exit 1; }
[ -n "${TARNWELL_SIGN_TIMESTAMP:-}" ] || echo "sign.sh: warning: no timestamp server (TARNWELL_SIGN_TIMESTAMP)"
for file; do
  args=(sign -pkcs12 "$TARNWELL_SIGN_PKCS12" -pass "${TARNWELL_SIGN_PASSWORD:-}" -h sha256
        -n "Tarnwell $(basename "$file")" -in "$file" -out "$file.signed")
  [ -z "${TARNWELL_SIGN_TIMESTAMP:-}" ] || args+=(-ts "$TARNWELL_SIGN_TIMESTAMP")
  osslsigncode "${args[@]}" >/dev/null || { rm -f "$file.signed"; echo "sign.sh: cannot sign $file" >&2; exit 1; }
  mv "$file.signed" "$file"
done
echo "sign.sh: signed $# file(s)"
