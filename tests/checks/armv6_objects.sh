#!/usr/bin/env bash
# armv6_objects.sh READELF TREE: the project's own objects in TREE, a build for RPI_CPU=armv6,
# hold ARMv6 code only: "Tag_CPU_arch: v6" and no Thumb-2, so they run on a Pi 1 or Zero.
set -euo pipefail
readelf=$1 tree=$2
status=0
for name in rpi.cpp.o startwatch.cpp.o serialtap.cpp.o; do
  object=$(find "$tree/CMakeFiles" -name "$name" -print -quit)
  if [ -z "$object" ]; then
    echo "$name was not built in $tree" >&2
    status=1
    continue
  fi
  attributes=$("$readelf" -A "$object")
  echo "$name: $(grep -E 'Tag_CPU_arch:|Tag_THUMB_ISA_use:' <<<"$attributes" | tr -s ' \n' '  ')"
  grep -Eq '^ *Tag_CPU_arch: v6$' <<<"$attributes" || { echo "$name is not ARMv6 code" >&2; status=1; }
  if grep -q 'Tag_THUMB_ISA_use: Thumb-2' <<<"$attributes"; then
    echo "$name holds Thumb-2 code" >&2
    status=1
  fi
done
exit $status
