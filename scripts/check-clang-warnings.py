#!/usr/bin/env python3
"""Fails when the project's own sources do not compile without warnings under clang.

`make fuzz` builds every library and program with clang and -Werror, which CI does not: a
warning that only clang gives (an unused private field, a sign comparison inside a system
macro) would break that build unseen. This check runs clang's front end alone
(-fsyntax-only, no code generation) over every translation unit of a build that carries the
project's warning flags, tests, benchmarks and test peers apart, with the flags the clang
build adds. It reads the build's compile_commands.json.

Usage: check-clang-warnings.py <build directory> [source root] [--shard K/N]
With --shard K/N it checks the K-th of N interleaved shares of the files (K from 1), so that
N test entries together check every file once and `ctest -j` runs them side by side.
Exits 77 (skipped) when clang++ is not installed (scripts/install-deps.sh installs it).
"""
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys

# What the clang build adds to the project's warning flags (CMakeLists.txt); GCC's own
# -Wno-error= groups are unknown to clang and are let through.
CLANG_FLAGS = ["-Wno-char-subscripts", "-Wno-overloaded-virtual", "-Wno-unknown-warning-option"]
# Options that write files, dropped with their argument.
DROPPED_WITH_ARGUMENT = {"-o", "-MT", "-MF", "-MQ"}
DROPPED = {"-MD", "-MMD"}
# Test code, which the fuzz build leaves out: any tests/ or testing/ folder, and bench/.
TEST_FOLDERS = {"tests", "testing"}


def own_units(build, root):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as handle:
        entries = json.load(handle)
    seen = set()
    for entry in entries:
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        relative = os.path.relpath(source, root)
        if relative.startswith("..") or relative.startswith("build" + os.sep):
            continue
        folders = relative.split(os.sep)[:-1]
        if folders[:1] == ["bench"] or TEST_FOLDERS.intersection(folders):
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        if "-Werror" not in arguments or source in seen:
            continue
        seen.add(source)
        yield entry["directory"], relative, arguments


def clang_command(clang, arguments):
    command = [clang]
    skip = False
    for argument in arguments[1:]:
        if skip:
            skip = False
            continue
        if argument in DROPPED_WITH_ARGUMENT:
            skip = True
            continue
        if argument in DROPPED:
            continue
        command.append(argument)
    return command + CLANG_FLAGS + ["-fsyntax-only"]


def main():
    arguments = sys.argv[1:]
    shard, shards = 1, 1
    if "--shard" in arguments:
        at = arguments.index("--shard")
        try:
            shard, shards = (int(part) for part in arguments[at + 1].split("/"))
        except (IndexError, ValueError):
            shard = 0
        if not 1 <= shard <= shards:
            print("check-clang-warnings: --shard wants K/N with 1 <= K <= N", file=sys.stderr)
            return 2
        del arguments[at:at + 2]
    if not arguments:
        print(__doc__.strip().splitlines()[-4], file=sys.stderr)
        return 2
    build = os.path.abspath(arguments[0])
    root = os.path.abspath(arguments[1] if len(arguments) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    clang = shutil.which(os.environ.get("CLANGXX", "clang++"))
    if clang is None:
        print("check-clang-warnings: clang++ is not installed (run scripts/install-deps.sh)")
        return 77
    units = list(own_units(build, root))
    if not units:
        print(f"check-clang-warnings: no translation units with the project's warning flags in {build}", file=sys.stderr)
        return 2
    units = sorted(units, key=lambda unit: unit[1])[shard - 1::shards]

    def check(unit):
        directory, relative, arguments = unit
        result = subprocess.run(clang_command(clang, arguments), cwd=directory, capture_output=True, text=True)
        return relative, result.returncode, result.stderr

    jobs = int(os.environ.get("CHECK_JOBS", "0")) or os.cpu_count() or 1
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for relative, code, errors in pool.map(check, units):
            if code != 0:
                failures += 1
                sys.stdout.write(f"{relative}: clang -Werror fails\n{errors}")
    if failures:
        print(f"check-clang-warnings: {failures} of {len(units)} files do not build with clang -Werror")
        return 1
    print(f"check-clang-warnings: {len(units)} files build with clang -Werror")
    return 0


if __name__ == "__main__":
    sys.exit(main())
