"""A termination signal at every step of writing the forms: the run leaves either every form
and the whole report that names them, or nothing at all (no form, no temporary file, no
report).

Runs inside gdb (its Python), which stops the program as it enters each system call it makes
from the moment the form writer starts, and at the Nth sends it a termination signal (SIGTERM,
SIGINT and SIGHUP in turn); then lets it run to its end, and judges what it left. N goes up
until the program ends before its Nth system call.

With "SIGKILL" after the program, the signal is SIGKILL, which cannot wait: the run leaves no
hidden file, and the forms it left, if any, are whole, each under its name; the next run into
the directory refuses them, saying that an interrupted run may have left them. A library
named after it is preloaded into the program (the one that takes unnamed files away): then
the run may leave hidden temporary forms, and the next run refuses those, naming them all.

usage: gdb -nx -batch -ex 'python ARGS = ["KEYSPLIT"]' -x forms_signal_test.py
       gdb -nx -batch -ex 'python ARGS = ["KEYSPLIT", "SIGKILL" [, "PRELOAD.so"]]' -x forms_signal_test.py
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile

import gdb

program = ARGS[0]  # noqa: F821 (set by the caller, see usage)
KILL = ARGS[1:2] == ["SIGKILL"]  # noqa: F821
PRELOAD = ARGS[2] if len(ARGS) > 2 else None  # noqa: F821
work = tempfile.mkdtemp(prefix="keysplit-signals-")
forms = os.path.join(work, "forms")
out_path, err_path = os.path.join(work, "out"), os.path.join(work, "err")
CEREMONY = ["-generate", "16", "-key-type", "DES", "-parts", "3", "-forms", forms]
ARGS_LINE = " ".join(CEREMONY) + f" > {out_path} 2> {err_path}"
SIGNALS = [signal.SIGKILL] if KILL else [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
FORM_NAMES = ["A.txt", "B.txt", "C.txt"]
HIDDEN_FORM = re.compile(r"\.[ABC]\.txt\.[0-9a-f]{12}")

failures = []

def set_up():
    """The program loaded; returns the breakpoint at the form writer and the catchpoint of
    every system call."""
    for command in ["set pagination off", "set confirm off", "set startup-with-shell on",
                    # LeakSanitizer cannot work in a traced process.
                    "set environment ASAN_OPTIONS detect_leaks=0",
                    "handle SIGTERM nostop noprint pass", "handle SIGINT nostop noprint pass",
                    "handle SIGHUP nostop noprint pass", f"file {program}"]:
        gdb.execute(command, to_string=True)
    if PRELOAD:
        # The sanitizer's run-time then no longer comes first among the libraries.
        gdb.execute("set environment ASAN_OPTIONS detect_leaks=0:verify_asan_link_order=0", to_string=True)
        gdb.execute(f"set environment LD_PRELOAD {PRELOAD}", to_string=True)
    writer = gdb.Breakpoint("keysplit::custody::writeFormFiles")
    gdb.execute("catch syscall", to_string=True)
    return writer, gdb.breakpoints()[-1]


def running():
    inferior = gdb.selected_inferior()
    return inferior.pid != 0


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def judge(what):
    names = sorted(os.listdir(forms))
    out = read(out_path)
    if not names and not out:
        return "nothing"
    if names != ["A.txt", "B.txt", "C.txt"]:
        failures.append(f"{what}: the directory holds {names}, the report is {out!r}")
        return "broken"
    # The whole report: a blank line, each form and its KCV, the key's KCV; each KCV the
    # one its form gives.
    expected = [""]
    for letter in "ABC":
        form = read(os.path.join(forms, f"{letter}.txt"))
        kcv = re.search(rf"^  {letter} KCV : ([0-9A-F]{{6}})$", form, re.M)
        expected += [f"  {letter} Form: {forms}/{letter}.txt", f"  {letter} KCV : {kcv.group(1) if kcv else '?'}"]
    key_kcv = re.search(r"^Key KCV : [0-9A-F]{6}$", out, re.M)
    expected.append(key_kcv.group(0) if key_kcv else "Key KCV : ?")
    if out != "\n".join(expected) + "\n":
        failures.append(f"{what}: every form, but the report is {out!r}")
        return "broken"
    return "all"


def whole(letter, form):
    """Whether `form` is a whole form of component `letter`: its first line, its KCV line and
    its last line."""
    return (form.startswith("# keysplit key component form")
            and re.search(rf"^  {letter} KCV : [0-9A-F]{{6}}$", form, re.M) is not None
            and form.endswith("# Date:      " + "_" * 44 + "\n"))


def judge_kill(what):
    """What a killed run left: nothing, some or all of the forms, or hidden temporary forms
    (only where the file system has no unnamed files); whatever it left, the next run refuses."""
    names = sorted(os.listdir(forms))
    hidden = [n for n in names if n.startswith(".")]
    visible = [n for n in names if not n.startswith(".")]
    if hidden and (not PRELOAD or not all(HIDDEN_FORM.fullmatch(n) for n in hidden)):
        failures.append(f"{what}: hidden files left: {hidden}")
        return "broken"
    if not set(visible) <= set(FORM_NAMES):
        failures.append(f"{what}: the directory holds {names}")
        return "broken"
    for name in visible:
        if not whole(name[0], read(os.path.join(forms, name))):
            failures.append(f"{what}: {name} is not a whole form: {read(os.path.join(forms, name))!r}")
            return "broken"
    if not names:
        return "nothing"
    if hidden:
        paths = ", ".join(f"{forms}/{n}" for n in hidden)
        expected = (f"keysplit: cannot write forms in {forms}: it holds hidden temporary forms of an "
                    f"interrupted run, which may hold components and should be destroyed: {paths}\n")
    else:
        expected = f"keysplit: cannot write form {forms}/{visible[0]}: File exists (an interrupted run may have left it)\n"
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    again = subprocess.run([program, *CEREMONY], capture_output=True, text=True, env=env)
    if (again.returncode, again.stdout, again.stderr) != (1, "", expected) or sorted(os.listdir(forms)) != names:
        failures.append(f"{what}: left {names}; the next run gave status {again.returncode}, "
                        f"{again.stdout!r}, {again.stderr!r} and left {sorted(os.listdir(forms))}")
        return "broken"
    if hidden:
        return "hidden forms"
    return "all" if visible == FORM_NAMES else "some forms"


def signal_every_step(writer, catchpoint):
    # A signal sent as a system call is entered arrives after the call before it has returned:
    # stopping at every entry reaches every step. The signals take turns.
    outcomes = {}
    step = 1
    while True:
        sig = SIGNALS[step % len(SIGNALS)]
        shutil.rmtree(forms, ignore_errors=True)
        os.mkdir(forms)
        writer.enabled = True
        catchpoint.enabled = False
        gdb.execute(f"run {ARGS_LINE}", to_string=True)
        if not running():
            failures.append("the program ended before it wrote any form")
            break
        writer.enabled = False
        catchpoint.enabled = True
        # A single thread's stops alternate, entry and return, from the first, an entry.
        stops = 0
        while running() and stops < 2 * step - 1:
            gdb.execute("continue", to_string=True)
            if running():
                stops += 1
        reached = running()
        if reached:
            os.kill(gdb.selected_inferior().pid, sig)
            catchpoint.enabled = False
            while running():
                gdb.execute("continue", to_string=True)
        what = f"{signal.Signals(sig).name} at system call {step}"
        outcome = judge_kill(what) if KILL and reached else judge(what)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if not reached:
            break
        step += 1
    print(f"{step - 1} system calls signalled, outcomes {outcomes}")
    wanted = {"all", "nothing"} | ({"hidden forms"} if PRELOAD else set())
    if not wanted <= set(outcomes):
        failures.append(f"the steps never led to each of {sorted(wanted)}: {outcomes}")


try:
    signal_every_step(*set_up())
except Exception as e:  # a gdb error is a failure too, never a pass
    failures.append(f"{type(e).__name__}: {e}")
finally:
    shutil.rmtree(work, ignore_errors=True)

for f in failures:
    print("FAIL: " + f)
print("forms under signals:", "FAILED" if failures else "every step left what it should")
gdb.execute(f"quit {1 if failures else 0}")
