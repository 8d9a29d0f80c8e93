#!/usr/bin/env bash
# libraries.sh READELF PROGRAM...: each program loads the C library only (libm is part of it)
# and its loader: no libstdc++, no libgcc_s, so it runs on a board without them.
set -euo pipefail
readelf=$1
shift
allowed='^(libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_]*\.so\.[0-9]+)$'
status=0
for program in "$@"; do
  needed=$("$readelf" -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  echo "${program##*/} needs: $(tr '\n' ' ' <<<"$needed")"
  grep -qx 'libc\.so\.6' <<<"$needed" || { echo "${program##*/}: libc.so.6 is not among its libraries" >&2; status=1; }
  for library in $needed; do
    grep -Eq "$allowed" <<<"$library" || { echo "${program##*/} needs $library at run time" >&2; status=1; }
  done
done
exit $status
