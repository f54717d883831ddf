#!/bin/sh
# Runs every test of a built test tree: scripts/run_tests.sh BUILD_DIR JOBS.
# While the run goes, the lowest free disk and memory are sampled. On a
# failure the failed entries run once more, one at a time (a fault that
# repeats, or one that needs the load of the whole run), and then their names,
# what each printed in the whole run (its failing lines and its last lines),
# the machine and the lowest free disk and memory are printed last, where the
# tail of a long log shows them. The status stays the first run's.
set -u
dir=$1
jobs=$2
cd "$dir" || exit 2
# The heaviest entries (a test program with its camera and tool processes)
# peak near 1.2 GiB: on a machine with more cores than memory for that many,
# fewer run at once.
mem_jobs=$(awk '/^MemAvailable:/ { n = int($2 / (1200 * 1024)); print (n > 0 ? n : 1) }' /proc/meminfo)
if [ -n "$mem_jobs" ] && [ "$jobs" -gt "$mem_jobs" ]; then
    echo "== $jobs jobs asked, memory for $mem_jobs heavy entries at once: running $mem_jobs at a time"
    jobs=$mem_jobs
fi
tmp=${TMPDIR:-/tmp}
lows=$(mktemp "$tmp/run_tests_lows.XXXXXX") || exit 2
trap 'rm -f "$lows"' EXIT

# Free KiB on the build's disk and in the test file folder, and available memory.
sample() {
    disk=$(df -Pk . | awk 'NR == 2 { print $4 }')
    tdisk=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
    mem=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    echo "$disk $tdisk $mem"
}
sample > "$lows"
(
    set -- $(sample)
    lo_disk=$1 lo_tdisk=$2 lo_mem=$3
    while :; do
        set -- $(sample)
        [ "$1" -lt "$lo_disk" ] && lo_disk=$1
        [ "$2" -lt "$lo_tdisk" ] && lo_tdisk=$2
        [ "$3" -lt "$lo_mem" ] && lo_mem=$3
        echo "$lo_disk $lo_tdisk $lo_mem" > "$lows"
        sleep 5
    done
) &
sampler=$!

# Each case once: a case its program's whole run holds runs there, not again
# as its own entry (label in_whole_run, cmake/project.cmake).
ctest --output-on-failure -j "$jobs" -LE '^in_whole_run$'
status=$?
kill "$sampler" 2>/dev/null
wait "$sampler" 2>/dev/null
[ "$status" -eq 0 ] && exit 0

failed=$(cat Testing/Temporary/LastTestsFailed.log 2>/dev/null || echo "(ctest left no list of failed entries)")
# The whole run's log, before the rerun replaces it.
cp Testing/Temporary/LastTest.log "$tmp/run_tests_whole.$$.log" 2>/dev/null
echo "== the failed entries once more, one at a time:"
ctest --rerun-failed --output-on-failure -j 1 2>&1 | tail -n 200

# For each failed entry of the whole run: the lines that say why, and the last lines.
excerpts=$(awk -v names="$(echo "$failed" | cut -d: -f2-)" '
    BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) want[list[i]] = 1 }
    / Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); keep = (name in want); why = 0; nl = 0 }
    keep && /^Output:/ { inout = 1; getline; next }
    keep && inout && /^<end of output>/ {
        inout = 0
        print "-- " name ":"
        for (i = 1; i <= why; i++) print "   " whyl[i]
        print "   ... last lines:"
        first = nl > 12 ? nl - 11 : 1
        for (i = first; i <= nl; i++) print "   " tail[i]
        next
    }
    keep && inout {
        nl++; tail[nl] = substr($0, 1, 300)
        if (why < 12 && $0 ~ /Failure|FAILED|AddressSanitizer|runtime error|out of memory|No space|Timeout|Killed|terminate|Expected|Which is|Value of|error:/)
            whyl[++why] = substr($0, 1, 300)
    }
' "$tmp/run_tests_whole.$$.log" 2>/dev/null)
rm -f "$tmp/run_tests_whole.$$.log"
lo_disk=0 lo_tdisk=0 lo_mem=0
[ -s "$lows" ] && read -r lo_disk lo_tdisk lo_mem < "$lows"
# Last, on both streams: a log that keeps only one of them still ends with it.
summary=$(
    printf '== what the failed entries printed in the whole run:\n%s\n' "$excerpts"
    printf '== machine: %s cores, %s MiB memory; lowest during the run: %s MiB free disk here, %s MiB free in %s, %s MiB memory available\n' \
        "$(nproc)" "$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)" \
        "$((lo_disk / 1024))" "$((lo_tdisk / 1024))" "$tmp" "$((lo_mem / 1024))"
    printf '== ctest exited with %s; the entries that failed in the whole run:\n%s\n' "$status" "$failed"
    df -h . "$tmp"
)
echo "$summary"
echo "$summary" >&2
exit "$status"
