"""keysplit-combine -check-record on records made here with Python's hashlib and json, as an
auditor's own tool would chain them: a record of 100,000 lines (runs started, ended and
undone, each referring to lines far before it, the shape that costs most when each
reference is looked for line by line) is checked in well under a second; an ending undone
twice, and a chained line that is not JSON, are each refused naming their line.

The time is the processor time of the release build's program (user and system, as the
kernel counts it for the child), which a busy machine does not inflate; every outcome is
judged on the program under test.

usage: record_check_test.py KEYSPLIT_COMBINE RELEASE_KEYSPLIT_COMBINE
"""

import hashlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

combine, release = sys.argv[1], sys.argv[2]
failures = []
EMPTY = hashlib.sha256(b"").hexdigest()


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def sha(line):
    return hashlib.sha256(line).hexdigest()


def chained(bodies):
    """The lines of a record: each body (the text of an object without its closing brace)
    given its "prev" field, the SHA-256 of the line before."""
    lines, prev = [], EMPTY
    for body in bodies:
        line = body + f',"prev":"{prev}"}}'.encode()
        lines.append(line)
        prev = sha(line)
    return lines


def entry(fields):
    """An object's text without its closing brace, written by json as the programs write it."""
    return json.dumps(fields, separators=(",", ":")).encode()[:-1]


def write(path, lines):
    with open(path, "wb") as f:
        f.write(b"".join(line + b"\n" for line in lines))


def check(path, program=None):
    return subprocess.run([program or combine, "-check-record", path], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


def processor_time():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


work = tempfile.mkdtemp(prefix="keysplit-record-check-")
os.chdir(work)

# 1. 100,000 lines: 10,000 entries of before runs were started (no "event"), 30,000 runs
#    started, then their 30,000 endings, last started first, then 30,000 lines undoing those
#    endings, first ending last. Built line by line, since each line names the SHA-256 of one
#    before it.
RUNS = 30_000
lines, prev = [], EMPTY


def add(fields):
    global prev
    line = entry(fields) + f',"prev":"{prev}"}}'.encode()
    lines.append(line)
    prev = sha(line)
    return prev


for i in range(10_000):
    add({"time": "2026-12-16T08:00:00Z", "program": "keysplit", "label": f"early {i}"})
started = [add({"time": "2026-12-16T08:21:15Z", "program": "keysplit", "event": "started",
                "arguments": ["-generate", "16", "-label", f"run {i}"]}) for i in range(RUNS)]
endings = [add({"time": "2026-12-16T08:21:16Z", "program": "keysplit", "event": "ended", "started": s,
                "status": 0}) for s in reversed(started)]
for e in reversed(endings):
    add({"time": "2026-12-16T08:21:17Z", "program": "keysplit", "event": "undone", "undoes": e, "status": 1,
         "failure": "write error: Broken pipe"})
assert len(lines) == 100_000
write("big.jsonl", lines)
expected = ("100000 entries, every prev matches the line before\n"
            f"Record  : big.jsonl line 100000  SHA-256 {sha(lines[-1])}\n")
for program in (combine, release):
    began, began_processor = time.monotonic(), processor_time()
    done = check("big.jsonl", program)
    took, took_processor = time.monotonic() - began, processor_time() - began_processor
    if done.returncode != 0 or done.stdout != expected:
        fail(f"100,000 lines, {program}: status {done.returncode}, {done.stdout[:300]!r} {done.stderr[:300]!r}")
    print(f"100,000 lines checked by {program} in {took_processor:.3f} s of processor time ({took:.3f} s)")
if took_processor >= 1.0:
    fail(f"100,000 lines took {took_processor:.3f} s of processor time, not well under a second")

# 2. Records refused, each at the line named: what an auditor's json.loads refuses is no
#    entry, even when its "prev" chains it, and an ending is undone once only.
run_started = entry({"program": "keysplit", "event": "started", "arguments": []})
first = chained([run_started])
ended = entry({"program": "keysplit", "event": "ended", "started": sha(first[0]), "status": 0})
two = chained([run_started, ended])
undo = entry({"program": "keysplit", "event": "undone", "undoes": sha(two[1]), "status": 1})
cases = [
    ("an ending undone twice", [run_started, ended, undo, undo],
     "line 4: undoes an ending that line 3 undid already"),
    # Not an object: once taken for an ending that a later line could undo.
    ("a line that is not JSON", [run_started, ended, b'[1,2', undo], "line 3: not a JSON object"),
    ("a field without its value", [run_started, b'{"program":"keysplit","event":', undo],
     "line 2: not a JSON object"),
    ("a string cut by a control character", [b'{"label":"a\tb"'], "line 1: not a JSON object"),
    ("a bad escape", [b'{"label":"a\\x41"'], "line 1: not a JSON object"),
    ("text after the object", [run_started, ended + b'} x', undo], "line 2: not a JSON object"),
    ("a number with a leading zero", [b'{"status":01'], "line 1: not a JSON object"),
    ("bytes that are not UTF-8", [b'{"label":"\xff"'], "line 1: not a JSON object"),
]
for name, bodies, message in cases:
    record = chained(bodies)
    refused_by_json = []
    for number, line in enumerate(record, 1):
        try:
            json.loads(line)
        except ValueError:
            refused_by_json.append(f"line {number}: not a JSON object")
    # The line refused as not JSON is the one line json refuses, and in no other case.
    if refused_by_json != ([message] if "JSON" in message else []):
        fail(f"{name}: json.loads refuses {refused_by_json}")
    write("refused.jsonl", record)
    done = check("refused.jsonl")
    if done.returncode != 1 or done.stderr != f'keysplit-combine: "refused.jsonl" {message}\n' or done.stdout:
        fail(f"{name}: status {done.returncode}, {done.stdout!r} {done.stderr!r}, expected {message!r}")

# The same runs without the faults pass: what is refused above is the fault, not the shape.
write("fine.jsonl", chained([run_started, ended, undo]))
done = check("fine.jsonl")
if done.returncode != 0 or not done.stdout.startswith("3 entries, every prev matches the line before\n"):
    fail(f"a run ended and undone once: status {done.returncode}, {done.stdout!r} {done.stderr!r}")

subprocess.run(["rm", "-rf", work])
if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("every record check passed")
