"""keysplit-ceremony -run as it meets what goes wrong, on a small practice plan (two custodians,
clear forms, an XOR split): runs refused before anything is recorded (a production plan
without a terminal, a step that is not in the plan, a part the plan does not have); bag
numbers typed twice that differ; a run killed (SIGKILL) while it waits for an answer, which
leaves nothing reported as done that was not, and which -from takes up again; and the
minutes of it all, where the killed run shows as one that never ended. The record is read
with Python's json and hashlib.

usage: ceremony_run_test.py path/to/keysplit-ceremony
"""

import hashlib
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ceremony = os.path.abspath(sys.argv[1])
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


PLAN = '''ceremony = "Rehearsal"
mode = "{mode}"
date = 2027-02-01
place = "Room 1"
record = "run.jsonl"
paper = "letter"

[[people]]
name = "Ana Lima"
role = "administrator"
[[people]]
name = "Jonas Berg"
role = "witness"
[[people]]
name = "Kofi Mensah"
role = "custodian"
letter = "A"
[[people]]
name = "Lena Vogel"
role = "custodian"
letter = "B"

[key]
label = "Rehearsal key"
type = "AES"
length = 16
source = "generate"

[custody]
scheme = "xor"
threshold = 2
forms = "forms"
bags = true
'''


def run(args, stdin="", cwd=None):
    return subprocess.run([ceremony] + args, input=stdin, capture_output=True, text=True, cwd=cwd)


def lines_of(path):
    with open(path, "rb") as f:
        return f.read().split(b"\n")[:-1]


def check_chain(path):
    prev = hashlib.sha256(b"").hexdigest()
    for number, line in enumerate(lines_of(path), 1):
        if json.loads(line)["prev"] != prev:
            fail(f"{path} line {number}: the chain breaks")
        prev = hashlib.sha256(line).hexdigest()


work = tempfile.mkdtemp(prefix="keysplit-ceremony-run-")
os.chmod(work, 0o700)
try:
    os.mkdir(os.path.join(work, "forms"), 0o700)
    for mode in ("practice", "production"):
        with open(os.path.join(work, mode + ".toml"), "w") as f:
            f.write(PLAN.format(mode=mode))
    record = os.path.join(work, "run.jsonl")
    plan_sha = hashlib.sha256(open(os.path.join(work, "practice.toml"), "rb").read()).hexdigest()

    # 1. Refused before anything is recorded: one line on standard error, status 1 (2 for an
    #    option error), and no record made.
    refusals = [
        (["-run", "production.toml"], 1,
         "keysplit-ceremony: a production ceremony runs at a terminal, and standard input is none\n"),
        (["-run", "practice.toml", "-from", "99"], 1, "keysplit-ceremony: step 99 is not one of the steps to run"),
        (["-run", "practice.toml", "-part", "load"], 1, "keysplit-ceremony: the plan has no load part to run\n"),
        (["-run", "practice.toml", "-part", "all"], 2, "part (-part) must be split or load\n"),
        (["-run", "practice.toml", "-from", "0"], 2, "first step (-from) must be a step's number, 1 or more\n"),
        (["-minutes", "practice.toml", "-from", "2"], 2, "part (-part) and first step (-from) are for -run\n"),
        (["-run", "practice.toml", "-out", "x.pdf"], 2, "output file (-out) is for -script and -minutes\n"),
        (["-run", "practice.toml", "-minutes", "practice.toml"], 2,
         "give one of -check, -script, -run or -minutes, with the plan\n"),
    ]
    for args, status, said in refusals:
        done = run(args, "yes\n", work)
        if done.returncode != status or not done.stderr.startswith(said) or os.path.exists(record):
            fail(f"{args}: status {done.returncode}, {done.stderr!r}, record made: {os.path.exists(record)}")

    # 2. A run killed while it waits for the attendance's confirmation: the steps before are
    #    recorded done, that one is not, and the run has no ending.
    process = subprocess.Popen([ceremony, "-run", "practice.toml"], cwd=work, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    deadline = time.time() + 60
    while b"(yes/no): " not in seen and time.time() < deadline:
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    process.send_signal(signal.SIGKILL)
    process.wait()
    process.stdin.close()
    process.stdout.close()
    process.stderr.close()
    asked = re.search(r"^Step ([0-9]+) \(split\)  Ana Lima \(administrator\)\n  Read the participants", seen.decode(),
                      re.M)
    entries = [json.loads(line) for line in lines_of(record)] if os.path.exists(record) else []
    done_steps = [e["step"] for e in entries if e.get("what") not in ("run", "run-ended")]
    if not asked or [e.get("what") for e in entries] != ["run", "network-check"] or \
            done_steps != list(range(1, int(asked.group(1)))):
        fail(f"the killed run: asked {asked and asked.group(0)!r}, record {entries}")
    kill_step = int(asked.group(1)) if asked else 2
    if any(e.get("plan") != plan_sha for e in entries):
        fail("the killed run: a line without the plan's SHA-256")

    # 3. Taken up with -from at the step it was killed at; bag numbers typed twice must be the
    #    same: a pair that differs stops the run at that step, which the next -from takes up.
    answers = "\n".join(["yes", "yes", "yes", "B-1", "B-2"]) + "\n"
    done = run(["-run", "practice.toml", "-from", str(kill_step)], answers, work)
    stopped = re.search(r"^keysplit-ceremony: step ([0-9]+) failed: the two bag numbers differ; after putting it "
                        r"right, go on with -run practice.toml -from \1$", done.stderr, re.M)
    if done.returncode != 1 or not stopped:
        fail(f"bag numbers that differ: status {done.returncode}\n{done.stdout}\n{done.stderr}")
    else:
        # Each prompt and answer is shown, one per line.
        if "bag number of form A: B-1\n" not in done.stdout or "bag number of form A again: B-2\n" not in done.stdout:
            fail(f"the prompts and answers shown: {done.stdout}")
        rest = "\n".join(["B-1", "B-1", "yes", "B-7", "B-7", "yes"]) + "\n"
        done = run(["-run", "practice.toml", "-from", stopped.group(1)], rest, work)
        if done.returncode != 0 or not done.stdout.endswith(" done\n"):
            fail(f"the run taken up again: status {done.returncode}\n{done.stdout}\n{done.stderr}")
    check_chain(record)
    entries = [json.loads(line) for line in lines_of(record)]
    runs = [e for e in entries if e.get("what") == "run"]
    ends = [e for e in entries if e.get("what") == "run-ended"]
    if len(runs) != 3 or [e.get("status") for e in ends] != [1, 0] or \
            [e.get("run") for e in ends] != [hashlib.sha256(lines_of(record)[entries.index(r)]).hexdigest()
                                             for r in runs[1:]]:
        fail(f"the runs in the record: {runs} {ends}")
    bags = {e.get("letter"): e.get("bag") for e in entries if e.get("what") == "bag" and e.get("outcome") == "done"}
    if bags != {"A": "B-1", "B": "B-7"}:
        fail(f"the bag numbers recorded: {bags}")

    # 4. The minutes: the killed run is an exception, as is the stopped one; every step done.
    done = run(["-minutes", "practice.toml"], cwd=work)
    exceptions = done.stdout.split("Exceptions\n")[-1].split("Deviations from the plan\n")[0]
    if done.returncode != 0 or "a run of keysplit-ceremony that never ended (killed, or still going): -run " \
            "practice.toml" not in re.sub(r"\s+", " ", exceptions) or "the two bag numbers differ" not in exceptions:
        fail(f"the minutes' exceptions: status {done.returncode}\n{exceptions}\n{done.stderr}")
    if "Outcome: not done" in done.stdout:
        fail("the minutes show a step not done")

    # 5. A production run at a terminal (a pseudo-terminal here) on this machine: with a
    #    network interface up but loopback, as sysfs tells (IFF_UP, not IFF_LOOPBACK), it
    #    refuses to begin and records why; cut off, it begins and asks its first question.
    up = []
    for name in sorted(os.listdir("/sys/class/net")):
        flags = int(open(f"/sys/class/net/{name}/flags").read(), 16)
        if flags & 0x1 and not flags & 0x8:
            up.append(name)
    os.remove(record)
    leader, follower = pty.openpty()
    process = subprocess.Popen([ceremony, "-run", "production.toml"], cwd=work, stdin=follower, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    os.close(follower)
    seen = b""
    deadline = time.time() + 60
    while process.poll() is None and b"(yes/no): " not in seen and time.time() < deadline:
        ready, _, _ = select.select([process.stdout, leader], [], [], 0.5)
        for stream in ready:
            try:
                seen += os.read(stream if stream == leader else stream.fileno(), 4096)
            except OSError:  # the terminal closed with the run
                pass
    if process.poll() is None:
        process.kill()
    process.wait()
    err = process.stderr.read().decode()
    os.close(leader)
    entries = [json.loads(line) for line in lines_of(record)] if os.path.exists(record) else []
    if up:
        said = f"network interfaces are up: {', '.join(up)}: a production ceremony runs off every network"
        refused = [e for e in entries if e.get("what") == "network-check"]
        if process.returncode != 1 or not err.startswith("keysplit-ceremony: ") or said not in err or \
                len(refused) != 1 or \
                refused[0].get("outcome") == "done" or refused[0].get("network") != "up: " + ", ".join(up):
            fail(f"production with {up} up: status {process.returncode}, {err!r}, {entries}")
    elif b"(yes/no): " not in seen:
        fail(f"production, cut off: no question asked; {seen!r} {err!r}")
finally:
    if failures:
        print(f"left for a look: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("every run check passed")
