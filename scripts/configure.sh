#!/bin/sh
# Configures a build directory for make: a fresh one with the given build
# type; a configured one again only when SOURCE_DATE_EPOCH is not the value
# its build stamp was made with. cmake reruns by itself when a CMakeLists.txt
# changes or a commit moves HEAD, so an up-to-date tree builds nothing.
#   scripts/configure.sh BUILD_DIR BUILD_TYPE
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
type=$2
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
  exit 0
fi
made_with=$(sed -n 's/^LUMORA_STAMP_SOURCE_DATE_EPOCH:INTERNAL=//p' "$dir/CMakeCache.txt")
if [ "$made_with" != "${SOURCE_DATE_EPOCH-}" ]; then
  cmake "$dir" >/dev/null
fi
