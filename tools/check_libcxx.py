#!/usr/bin/env python3
"""Compiles every source of the program with clang and libc++, as the macOS
build does, without linking (the libraries installed here are built against
libstdc++). Reads the compile commands of a build folder.

usage: tools/check_libcxx.py [BUILD_DIR]   (default: build)
Prints each file that fails with the compiler's message; exits 1 if any did.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

GCC_ONLY = {"-Wlogical-op"}


def clang_args(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # A compiler launcher (ccache) stands first when one is used.
    while args and os.path.basename(args[0]) == "ccache":
        args = args[1:]
    out = ["clang++"]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT"):
            skip = True
            continue
        if a in ("-c", "-MD") or a in GCC_ONLY:
            continue
        out.append(a)
    return out + ["-stdlib=libc++", "-fsyntax-only"]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    root = os.path.dirname(os.path.abspath(build))
    src = os.path.join(root, "src") + os.sep
    entries = [e for e in entries if os.path.abspath(os.path.join(e["directory"], e["file"])).startswith(src)]

    def check(e):
        r = subprocess.run(clang_args(e), cwd=e["directory"], capture_output=True, text=True)
        return e["file"], r.returncode, r.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for path, rc, err in pool.map(check, entries):
            if rc != 0:
                failed += 1
                print(f"libc++: {path} does not compile:\n{err}", file=sys.stderr)
    print(f"libc++: {len(entries) - failed} of {len(entries)} sources compile with clang and libc++")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
