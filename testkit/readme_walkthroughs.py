#!/usr/bin/env python3
"""Runs every walkthrough of the README exactly as the README shows it.

A walkthrough is the indented block after a line
    <!-- walkthrough: NAME expects "TEXT" -->
It runs in bash (stopping at the first failing command) from a directory
whose build/ is this build, with NODE set to a private node directory, and
passes when it ends with status 0 and its output holds TEXT. Everything it
started is killed afterwards (it runs in a session of its own).

    readme_walkthroughs.py README BUILD_DIR [NAME...]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

MARKER = re.compile(r'^<!-- walkthrough: (\S+) expects "([^"]*)" -->$')


def walkthroughs(readme):
    lines = open(readme, encoding="utf-8").read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        m = MARKER.match(lines[i])
        i += 1
        if not m:
            continue
        while i < len(lines) and lines[i] == "":
            i += 1
        block = []
        while i < len(lines) and (lines[i].startswith("    ") or lines[i] == ""):
            block.append(lines[i][4:])
            i += 1
        found.append((m.group(1), m.group(2), "\n".join(block).strip() + "\n"))
    return found


def run(name, expects, script, build):
    work = tempfile.mkdtemp(prefix="wt-", dir="/tmp")
    node = os.path.join(work, "node")
    os.symlink(build, os.path.join(work, "build"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("VXDAQ_")}
    env["NODE"] = node
    env["VXDAQ_RUNDB"] = os.path.join(work, "runs.sqlite")  # a test never writes the user's run records
    proc = subprocess.Popen(["bash", "-e", "-c", script], cwd=work, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True, text=True)
    try:
        out, _ = proc.communicate(timeout=120)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        status = "timeout"
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    ok = status == 0 and expects in out
    print(f"--- walkthrough {name}: {'passed' if ok else 'FAILED'} (status {status}, expects {expects!r})")
    if not ok:
        print(out)
    shutil.rmtree(work, ignore_errors=True)
    return ok


def main():
    readme, build = sys.argv[1], os.path.abspath(sys.argv[2])
    wanted = set(sys.argv[3:])
    found = walkthroughs(readme)
    if not found:
        print("no walkthrough found in", readme)
        return 1
    # Sanitizer and fuzzing builds leave the Python module out: a walkthrough
    # that needs it is said to be skipped there, never quietly dropped.
    python = os.path.exists(os.path.join(build, "bin", "vxdaq-python"))
    results = []
    for n, e, s in found:
        if wanted and n not in wanted:
            continue
        if not python and "vxdaq-python" in s:
            print(f"--- walkthrough {n}: skipped (this build has no Python module)")
            continue
        results.append(run(n, e, s, build))
    return 0 if results and all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
