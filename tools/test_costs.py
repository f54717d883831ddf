#!/usr/bin/env python3
"""Writes cmake/test_costs.cmake: the ctest COST (seconds) of the long entries.

usage: test_costs.py BUILD_DIR TIMINGS [--min SECONDS] > cmake/test_costs.cmake

TIMINGS is the output of a full ctest run (its "Test #N: NAME ... Passed X sec"
lines) or a build's Testing/Temporary/CTestCostData.txt. BUILD_DIR is a
configured build tree: its entries are the ones written. A program whose
whole run is now split into another number of shards than TIMINGS shows gets
the measured total spread evenly over its shards; one that also leaves suites
out (GTEST_FILTER=-..., PROCESS_RUNS in cmake/project.cmake) gets the sum of
its kept cases' own entries (a `make test` log has none: it runs each case
in its whole run only). Entries shorter than --min
(10 s) are left out: ctest runs them after the long ones in any order.
"""
import fnmatch
import json
import os
import re
import subprocess
import sys

LOG_LINE = re.compile(r"Test +#\d+: (\S+) \.+.*?([0-9.]+) sec")
WHOLE = re.compile(r"^(.+)\.whole(\.\d+)?$")


def timings(path):
    got = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LOG_LINE.search(line)
            if m:
                got[m.group(1)] = float(m.group(2))
                continue
            if line.strip() == "---":
                break
            parts = line.split()
            if len(parts) == 3:
                try:
                    got[parts[0]] = float(parts[2])
                except ValueError:
                    pass
    return got


def entries(build):
    """Each entry: (name, program, the suites its GTEST_FILTER leaves out)."""
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True, capture_output=True, text=True)
    got = []
    for t in json.loads(out.stdout)["tests"]:
        program = os.path.basename(t.get("command", [""])[0])
        skip = []
        for prop in t.get("properties", []):
            if prop.get("name") != "ENVIRONMENT":
                continue
            for var in prop.get("value", []):
                if var.startswith("GTEST_FILTER=-"):
                    skip = var[len("GTEST_FILTER=-"):].split(":")
        got.append((t["name"], program, skip))
    return got


def kept_cases_time(tests, measured, program, skip):
    """The measured own entries of program's cases that no pattern of skip matches."""
    return sum(measured.get(n, 0.0) for n, p, _ in tests
               if p == program and not WHOLE.match(n) and not any(fnmatch.fnmatchcase(n, k) for k in skip))


def main(argv):
    args = list(argv)
    least = 10.0
    if "--min" in args:
        at = args.index("--min")
        least = float(args[at + 1])
        del args[at:at + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    build, path = args
    measured = timings(path)
    tests = entries(build)
    names = [n for n, _, _ in tests]
    skips = {n: (p, k) for n, p, k in tests if k}
    whole_now, whole_then = {}, {}
    for n in names:
        m = WHOLE.match(n)
        if m:
            whole_now.setdefault(m.group(1), []).append(n)
    for n, t in measured.items():
        m = WHOLE.match(n)
        if m:
            whole_then.setdefault(m.group(1), {})[n] = t
    cost = {}
    for n in names:
        if " " in n or ";" in n:
            continue
        m = WHOLE.match(n)
        if m:
            then = whole_then.get(m.group(1), {})
            now = whole_now[m.group(1)]
            if set(then) == set(now):
                cost[n] = then[n]
            elif n in skips:
                cost[n] = kept_cases_time(tests, measured, *skips[n]) / len(now)
            elif then:
                cost[n] = sum(then.values()) / len(now)
        elif n in measured:
            cost[n] = measured[n]
    rows = sorted(((c, n) for n, c in cost.items() if c >= least), reverse=True)
    print("# The ctest COST (seconds of a loaded 8-core run) of every entry of %g s or more:" % least)
    print("# ctest starts them first. Made by tools/test_costs.py from a full run; an entry")
    print("# missing here only starts later.")
    print("set(LUMORA_TEST_COSTS")
    for c, n in rows:
        print("  %s %d" % (n, round(c)))
    print(")")


if __name__ == "__main__":
    main(sys.argv[1:])
