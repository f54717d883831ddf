#!/bin/sh
# make run: powers the board on from its NAND image, flashing the image from
# the build's flashing image first when it is missing or holds the programs
# of another build (an earlier one: the boot ROM would refuse them).
#   scripts/run.sh BUILD_DIR NAND_IMAGE [camera options...]
# NAND_CHIP (four ID bytes, e.g. adda1095) picks another chip than the
# built-in one for both runs.
set -e
build=$1
nand=$2
shift 2
camera=$build/host/camera
flashing=$build/flashing.bin
chip=
[ -n "$NAND_CHIP" ] && chip="--nand-chip $NAND_CHIP"

# The bootstrap's identity (kind and build-id, 24 bytes at 0x38 of NAND
# page 0) is the one in the flashing image's bootstrap partition: the layout
# header's offset is at 0x40, its first word the partition's header, whose
# 256 bytes the image follows.
this_build() {
  layout=$(od -An -tu4 -j 64 -N 4 "$flashing" | tr -d ' ')
  bst=$(od -An -tu4 -j "$layout" -N 4 "$flashing" | tr -d ' ')
  cmp -s -n 24 -i "$((bst + 256 + 56)):56" "$flashing" "$nand"
}

if [ ! -e "$nand" ] || ! this_build; then
  # Flash into a side file: an interrupted flashing leaves no half-written
  # image that the next run would take for a flashed one.
  tmp=$nand.flashing
  log=$tmp.log
  rm -f "$tmp" "$log" "$tmp.status"
  if [ -e "$nand" ]; then
    echo "run: $nand holds the programs of another build: flashing this build into it" >&2
    # Cell for cell: a generic copy may turn the programmed zeros (a drive's
    # data) into holes, which read as erased cells.
    if ! python3 -S "$(dirname "$0")/../tools/nand_file.py" copy "$nand" "$tmp"; then
      rm -f "$tmp"
      echo "run: copying $nand to $tmp failed" >&2
      exit 1
    fi
  fi
  # The console shows as the programmer goes; the log keeps it for the check.
  { st=0; "$camera" --nand "$tmp" $chip --flash "$flashing" || st=$?; echo "$st" >"$tmp.status"; } | tee "$log"
  st=$(cat "$tmp.status")
  # The programmer reports a refused partition on its console, not in its
  # exit status.
  ok=0
  grep -q -- "------ Report ------" "$log" && ok=1
  grep -q -- "\*\*\* FAILED! \*\*\*" "$log" && ok=0
  rm -f "$log" "$tmp.status"
  if [ "$st" != 0 ] || [ "$ok" != 1 ]; then
    rm -f "$tmp"
    echo "run: flashing $nand from $flashing failed" >&2
    exit 1
  fi
  mv "$tmp" "$nand"
fi
exec "$camera" --nand "$nand" $chip "$@"
