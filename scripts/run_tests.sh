#!/bin/sh
# Runs every test of a built test tree: scripts/run_tests.sh BUILD_DIR JOBS.
# On a failure the failed entries run once more, one at a time (a fault that
# repeats, or one that needs the load of the whole run), and then their names
# and the disk's state are printed last, where the tail of a long log shows
# them. The status stays the first run's.
set -u
dir=$1
jobs=$2
cd "$dir" || exit 2
ctest --output-on-failure -j "$jobs"
status=$?
[ "$status" -eq 0 ] && exit 0
failed=$(cat Testing/Temporary/LastTestsFailed.log 2>/dev/null || echo "(ctest left no list of failed entries)")
echo "== the failed entries once more, one at a time:"
ctest --rerun-failed --output-on-failure -j 1 2>&1 | tail -n 200
# Last, on both streams: a log that keeps only one of them still ends with it.
summary=$(printf '== ctest exited with %s; the entries that failed in the whole run:\n%s\n' "$status" "$failed"; df -h . "${TMPDIR:-/tmp}")
echo "$summary"
echo "$summary" >&2
exit "$status"
