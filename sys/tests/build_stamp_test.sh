#!/bin/sh
# The version table's build stamp on a tree configured as make does it
# (scripts/configure.sh): the last commit's time, SOURCE_DATE_EPOCH when that
# is set, also on a tree configured before, and back to the commit without
# it; an unchanged SOURCE_DATE_EPOCH configures nothing again.
#   build_stamp_test.sh SOURCE_DIR
set -eu
src=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/lumora_stamp_XXXXXX")
trap 'rm -rf "$dir"' EXIT
hdr=$dir/sys/generated/sys_build_info.h
fail() {
  echo "FAIL: $*"
  cat "$hdr" 2>/dev/null || true
  exit 1
}
stamp_time() { sed -n 's/^#define SYS_BUILD_TIME \([0-9]*\)u$/\1/p' "$hdr"; }
configure() { "$src/scripts/configure.sh" "$dir" RelWithDebInfo; }

commit=$(git -C "$src" log -1 --format=%ct)
(unset SOURCE_DATE_EPOCH; configure)
[ "$(stamp_time)" = "$commit" ] || fail "fresh tree: the stamp is not the last commit's time ($commit)"

SOURCE_DATE_EPOCH=1000000000 configure
[ "$(stamp_time)" = 1000000000 ] || fail "SOURCE_DATE_EPOCH set on a configured tree is not the stamp"
grep -q '^#define SYS_BUILD_STAMP ".*@.* Sun Sep  9 01:46:40 2001"$' "$hdr" || fail "ctime text of 1000000000"
grep -q '^#define SYS_BUILD_DATE 20010909u$' "$hdr" || fail "date of 1000000000"

cache=$(stat -c %y "$dir/CMakeCache.txt")
SOURCE_DATE_EPOCH=1000000000 configure
[ "$(stat -c %y "$dir/CMakeCache.txt")" = "$cache" ] || fail "the same SOURCE_DATE_EPOCH configured again"

(unset SOURCE_DATE_EPOCH; configure)
[ "$(stamp_time)" = "$commit" ] || fail "SOURCE_DATE_EPOCH gone: the stamp is not the last commit's time"
echo "build stamp follows SOURCE_DATE_EPOCH and the last commit"
