#!/usr/bin/env python3
"""Times Debian's `ent` and `tidewall-scan` on the same 3 MiB file, whole process against
whole process, alternating runs, and prints the median times and their ratio.

usage: bench/compare_ent.py [--runs N] [--file PATH] [--scan PATH-TO-tidewall-scan]
Without --file a file of 3 MiB of random bytes is made and read once to warm the page cache.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 3 * 1024 * 1024


def elapsed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--file")
    parser.add_argument("--scan", default=os.path.join(top, "build", "bin", "tidewall-scan"))
    options = parser.parse_args()

    ent = shutil.which("ent")
    if not ent:
        sys.exit("ent is not installed (Debian package ent)")
    if not os.access(options.scan, os.X_OK):
        sys.exit(f"{options.scan} is missing: run scripts/build first")

    with tempfile.TemporaryDirectory() as scratch:
        path = options.file
        if not path:
            path = os.path.join(scratch, "random.bin")
            with open(path, "wb") as out:
                out.write(os.urandom(SIZE))
        commands = {"ent": [ent, path], "tidewall-scan": [options.scan, "--json", path]}
        for command in commands.values():  # warm the page cache and the loader
            elapsed(command)
        times = {name: [] for name in commands}
        for _ in range(options.runs):
            for name, command in commands.items():
                times[name].append(elapsed(command))

    # Medians, and the fastest runs: other load on a shared machine stretches the 40 ms of
    # ent more often than the few milliseconds of tidewall-scan, which the fastest runs show.
    medians = {name: statistics.median(values) for name, values in times.items()}
    fastest = {name: min(values) for name, values in times.items()}
    size = os.path.getsize(path) if options.file else SIZE
    for name, median in medians.items():
        print(f"{name:14s} median {median * 1000:8.2f} ms  fastest {fastest[name] * 1000:8.2f} ms"
              f"  ({size / median / 1e6:8.1f} MB/s at the median, {options.runs} runs)")
    print(f"ratio ent / tidewall-scan: {medians['ent'] / medians['tidewall-scan']:.1f} of the medians, "
          f"{fastest['ent'] / fastest['tidewall-scan']:.1f} of the fastest runs")

if __name__ == "__main__":
    main()
