#!/bin/sh
# make run: powers the board on from its NAND image, flashing the image from
# the build's flashing image first when it is missing.
#   scripts/run.sh BUILD_DIR NAND_IMAGE [camera options...]
# NAND_CHIP (four ID bytes, e.g. adda1095) picks another chip than the
# built-in one for both runs.
set -e
build=$1
nand=$2
shift 2
camera=$build/host/camera
chip=
[ -n "$NAND_CHIP" ] && chip="--nand-chip $NAND_CHIP"
if [ ! -e "$nand" ]; then
  # Flash into a side file: an interrupted flashing leaves no half-written
  # image that the next run would take for a flashed one.
  tmp=$nand.flashing
  log=$tmp.log
  rm -f "$tmp" "$log" "$tmp.status"
  # The console shows as the programmer goes; the log keeps it for the check.
  { st=0; "$camera" --nand "$tmp" $chip --flash "$build/flashing.bin" || st=$?; echo "$st" >"$tmp.status"; } | tee "$log"
  st=$(cat "$tmp.status")
  # The programmer reports a refused partition on its console, not in its
  # exit status.
  ok=0
  grep -q -- "------ Report ------" "$log" && ok=1
  grep -q -- "\*\*\* FAILED! \*\*\*" "$log" && ok=0
  rm -f "$log" "$tmp.status"
  if [ "$st" != 0 ] || [ "$ok" != 1 ]; then
    rm -f "$tmp"
    echo "run: flashing $nand from $build/flashing.bin failed" >&2
    exit 1
  fi
  mv "$tmp" "$nand"
fi
exec "$camera" --nand "$nand" $chip "$@"
