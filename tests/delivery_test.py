"""All or nothing once a run delivers, for every destination of both programs: forms
(keysplit), a key loaded into a PKCS#11 token, a file wrapped for a cloud KMS, a TR-31 key
block and the key printed (keysplit-combine), each with a ceremony record.

Each is disturbed after it began to deliver:
- standard output a pipe nobody reads, and standard output on /dev/full;
- a termination signal (SIGTERM, SIGINT and SIGHUP in turn) at system calls spread over the
  whole of the run from its first delivery to its end: gdb stops the program as it enters
  each system call from the moment its hold begins (tool::RunHold::begin), and at the Nth
  sends the signal.
After each run, either everything was delivered (status 0, the report's line, the form, the
object on the token or the wrap file there, and the record's last line an ending with
status 0), or nothing is left (no form, no object on the token, no wrap file, no line of the
report saying it was done) and the record's last line is an ending or an "undone" whose
status is the program's: 128 + the signal's number when the signal ended it. The record's
chain holds (-check-record) after every run. Forms, a wrap file and the record are refused in
a folder its group or others can write, and taken in a sticky one.

SoftHSMv2 is reached through the filter module of the tests (support/pkcs11_filter.cpp),
which passes every call on; objects on the token are counted as SoftHSMv2's object files.

usage: gdb -nx -batch -ex 'python ARGS = ["KEYSPLIT", "COMBINE", "FILTER.so"]' -x delivery_test.py
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile

import gdb

keysplit, combine, filter_module = ARGS  # noqa: F821 (set by the caller, see usage)
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN, PIN = "Delivery", "1234-delivery"
SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
# Runs disturbed by a signal, spread over the system calls of each destination's late steps.
SIGNAL_RUNS = 10

work = tempfile.mkdtemp(prefix="keysplit-delivery-")
os.chmod(work, 0o700)
failures = []


def private(name, content):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, 0o600)
    return path


os.makedirs(f"{work}/tokens")
conf = private("softhsm2.conf", f"directories.tokendir = {work}/tokens\nobjectstore.backend = file\n"
                                "log.level = ERROR\n")
ENV = {"SOFTHSM2_CONF": conf, "KEYSPLIT_FILTER_TARGET": MODULE, "ASAN_OPTIONS": "detect_leaks=0"}
subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", TOKEN, "--so-pin", "87654321", "--pin", PIN],
               check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, **ENV))
pin_file = private("pin", PIN + "\n")
kbpk = private("kbpk", "89E88CF7931444F334BD7547FC3F380C\n")
# Random components: what is judged is what is left, not the key.
aes_pair = private("aes", "".join(os.urandom(32).hex().upper() + "\n" for _ in range(2)))
des_pair = private("des", "".join(os.urandom(16).hex().upper() + "\n" for _ in range(2)))
subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                f"{work}/rsa.key"], check=True, capture_output=True)
subprocess.run(["openssl", "pkey", "-in", f"{work}/rsa.key", "-pubout", "-out", f"{work}/rsa.pem"], check=True,
               capture_output=True)
forms_dir = os.path.join(work, "forms")
wrap_dir = os.path.join(work, "wrapped")
for d in (forms_dir, wrap_dir):
    os.mkdir(d, 0o700)
record = os.path.join(work, "record.jsonl")
runs = 0


def token_objects():
    """SoftHSMv2's files of the token's objects (the token's own file left out)."""
    return sorted(n for _, _, names in os.walk(f"{work}/tokens") for n in names
                  if n.endswith(".object") and n != "token.object")


class Case:
    """A destination: the program, its arguments, its standard input, the line that says it
    was done, and what it leaves."""

    def __init__(self, name, program, args, stdin, done_line):
        self.name, self.program, self.args, self.stdin, self.done_line = name, program, args, stdin, done_line

    def argv(self):
        global runs
        runs += 1
        args = [a.replace("@", str(runs)) for a in self.args]
        return [self.program, *args, "-record", record]

    def left(self):
        """What the run left: forms, token objects, wrap files."""
        return {"forms": sorted(os.listdir(forms_dir)), "wrapped": sorted(os.listdir(wrap_dir)),
                "token": token_objects()}


CASES = [
    Case("forms", keysplit, ["-generate", "16", "-key-type", "AES", "-parts", "2", "-forms", forms_dir], None,
         "  A Form: "),
    Case("token", combine, ["-key-type", "AES", "-pkcs11-module", filter_module, "-pkcs11-token", TOKEN,
                            "-pkcs11-label", "key @", "-pkcs11-pin-file", pin_file], aes_pair, "Key HSM : "),
    Case("wrap", combine, ["-key-type", "AES", "-wrap-for", "aws-kms", "-wrap-key", f"{work}/rsa.pem", "-wrap-out",
                           f"{wrap_dir}/key.bin"], aes_pair, "Key wrap: "),
    Case("tr31", combine, ["-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk], des_pair,
         "Key TR31: "),
    Case("print-key", combine, ["-key-type", "AES", "-print-key"], aes_pair, "Key     : "),
]


def last_record_line():
    with open(record) as f:
        lines = f.read().splitlines()
    return json.loads(lines[-1]) if lines else {}


def judge(case, what, before, exit_code, exit_signal, out, err):
    """One run's outcome: "delivered" or "taken back"; anything else is a failure."""
    left = case.left()
    last = last_record_line()
    checked = subprocess.run([combine, "-check-record", record], capture_output=True, text=True,
                             env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    if checked.returncode != 0:
        failures.append(f"{case.name}, {what}: -check-record: {checked.stderr.strip()}")
    status = 128 + exit_signal if exit_signal else exit_code
    said_done = out is not None and case.done_line in out
    try:
        return outcome_of(case, what, before, left, last, status, said_done, out, err)
    finally:
        # Ready for the next run: the forms and the wrap file go (the token's keys have labels
        # of their own).
        for d in (forms_dir, wrap_dir):
            for n in os.listdir(d):
                os.remove(os.path.join(d, n))


def outcome_of(case, what, before, left, last, status, said_done, out, err):
    if status == 0:
        grew = {k: len(left[k]) - len(before[k]) for k in left}
        artefact = {"forms": grew["forms"] == 2, "token": grew["token"] == 1, "wrap": grew["wrapped"] == 1}
        ok = (last.get("event") == "ended" and last.get("status") == 0 and artefact.get(case.name, True)
              and (out is None or said_done))
        if not ok:
            failures.append(f"{case.name}, {what}: status 0, left {left}, record {last}, output {out!r}")
        return "delivered"
    ok = (left == before and last.get("event") in ("ended", "undone") and last.get("status") == status
          and not said_done and err.strip() != "")
    if not ok:
        failures.append(f"{case.name}, {what}: status {status}, left {left} (before {before}), record {last}, "
                        f"output {out!r}, error {err!r}")
    return "taken back"


def plain_runs(case):
    """Standard output a pipe nobody reads, and /dev/full."""
    env = dict(os.environ, **ENV)
    for what in ("closed pipe", "/dev/full"):
        before = case.left()
        stdin = open(case.stdin) if case.stdin else subprocess.DEVNULL
        if what == "closed pipe":
            r, w = os.pipe()
            os.close(r)
            done = subprocess.run(case.argv(), stdin=stdin, stdout=w, stderr=subprocess.PIPE, text=True, env=env)
            os.close(w)
        else:
            with open("/dev/full", "w") as full:
                done = subprocess.run(case.argv(), stdin=stdin, stdout=full, stderr=subprocess.PIPE, text=True,
                                      env=env)
        if stdin is not subprocess.DEVNULL:
            stdin.close()
        exit_signal = -done.returncode if done.returncode < 0 else 0
        outcome = judge(case, what, before, max(done.returncode, 0), exit_signal, None, done.stderr)
        reason = "Broken pipe" if what == "closed pipe" else "No space left on device"
        if outcome != "taken back" or done.returncode != 1 or f"write error: {reason}" not in done.stderr:
            failures.append(f"{case.name}, {what}: status {done.returncode}, {outcome}, {done.stderr!r}")


def gdb_run(case, out_path, err_path):
    argv = case.argv()
    redirect = (f" < {case.stdin}" if case.stdin else " < /dev/null") + f" > {out_path} 2> {err_path}"
    gdb.execute(f"file {argv[0]}", to_string=True)
    gdb.execute("run " + " ".join(f"'{a}'" for a in argv[1:]) + redirect, to_string=True)


def running():
    return gdb.selected_inferior().pid != 0


def exit_of():
    """The last inferior's exit: (code, signal)."""
    code = gdb.parse_and_eval("$_exitcode")
    sig = gdb.parse_and_eval("$_exitsignal")
    return (0 if code.type.code == gdb.TYPE_CODE_VOID else int(code),
            0 if sig.type.code == gdb.TYPE_CODE_VOID else int(sig))


def read(path):
    with open(path) as f:
        return f.read()


def signal_runs(case, hold, catchpoint):
    """A signal at system calls spread over the late steps: first counted, then each one run."""
    out_path, err_path = f"{work}/out", f"{work}/err"

    def to_hold():
        hold.enabled, catchpoint.enabled = True, False
        gdb_run(case, out_path, err_path)
        if not running():
            failures.append(f"{case.name}: the run ended before its hold began")
            return False
        hold.enabled, catchpoint.enabled = False, True
        return True

    # Counted: the entries (every other stop) until the run ends.
    before = case.left()
    if not to_hold():
        return {}
    stops = 0
    while running():
        gdb.execute("continue", to_string=True)
        stops += running()
    entries = (stops + 1) // 2
    judge(case, "undisturbed", before, *exit_of(), read(out_path), read(err_path))
    steps = sorted({1 + (entries - 1) * i // (SIGNAL_RUNS - 1) for i in range(SIGNAL_RUNS)})
    outcomes = {}
    for n, step in enumerate(steps):
        sig = SIGNALS[n % len(SIGNALS)]
        before = case.left()
        # Each run begins with no exit of its own yet.
        gdb.execute("set $_exitsignal = (void) 0", to_string=True)
        gdb.execute("set $_exitcode = (void) 0", to_string=True)
        if not to_hold():
            break
        seen = 0
        while running() and seen < 2 * step - 1:
            gdb.execute("continue", to_string=True)
            seen += running()
        if running():
            os.kill(gdb.selected_inferior().pid, sig)
            catchpoint.enabled = False
            while running():
                gdb.execute("continue", to_string=True)
        code, killed = exit_of()
        what = f"{signal.Signals(sig).name} at system call {step} of {entries}"
        outcome = judge(case, what, before, code, killed, read(out_path), read(err_path))
        if killed not in (0, sig) or (killed == 0 and code != 0):
            failures.append(f"{case.name}, {what}: exit {code}, signal {killed}")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    return outcomes


def open_folders():
    """Forms, a wrap file and the record in a folder its group or others can write: each
    refused before anything is read, naming the folder; a sticky one (as /tmp) is taken."""
    env = dict(os.environ, **ENV)
    for mode, refused in ((0o777, True), (0o770, True), (0o1777, False)):
        folder = os.path.join(work, f"open{mode:o}")
        os.mkdir(folder)
        os.chmod(folder, mode)
        said = (f"can be written by its group or others (mode {mode:04o}), who could swap or take away what is "
                f"written there; make it private: chmod go-w ")
        runs_of = [
            ("forms", [keysplit, "-generate", "16", "-key-type", "AES", "-parts", "2", "-forms", folder], None,
             f"keysplit: cannot write forms in {folder}: it {said}{folder}\n"),
            ("wrap file", [combine, "-key-type", "AES", "-wrap-for", "aws-kms", "-wrap-key", f"{work}/rsa.pem",
                           "-wrap-out", f"{folder}/key.bin"], aes_pair,
             f"keysplit-combine: output file (-wrap-out): cannot write forms in {folder}: it {said}{folder}\n"),
            ("record", [combine, "-key-type", "AES", "-record", f"{folder}/r.jsonl"], aes_pair,
             f'keysplit-combine: record (-record) "{folder}/r.jsonl": its folder "{folder}" {said}"{folder}"\n'),
        ]
        for what, argv, stdin, message in runs_of:
            with open(stdin or os.devnull) as f:
                done = subprocess.run(argv, stdin=f, capture_output=True, text=True, env=env)
            if refused:
                ok = (done.returncode, done.stdout, done.stderr, os.listdir(folder)) == (1, "", message, [])
            else:
                ok = done.returncode == 0
            if not ok:
                failures.append(f"{what} in a folder of mode {mode:04o}: status {done.returncode}, "
                                f"{done.stdout!r}, {done.stderr!r}, it holds {os.listdir(folder)}")
        shutil.rmtree(folder)


try:
    open_folders()
    for command in ["set pagination off", "set confirm off", "set startup-with-shell on",
                    "handle SIGTERM nostop noprint pass", "handle SIGINT nostop noprint pass",
                    "handle SIGHUP nostop noprint pass"] + [f"set environment {k} {v}" for k, v in ENV.items()]:
        gdb.execute(command, to_string=True)
    gdb.execute(f"file {keysplit}", to_string=True)
    hold = gdb.Breakpoint("keysplit::tool::RunHold::begin")
    gdb.execute("catch syscall", to_string=True)
    catchpoint = gdb.breakpoints()[-1]
    for case in CASES:
        plain_runs(case)
        outcomes = signal_runs(case, hold, catchpoint)
        print(f"{case.name}: signals gave {outcomes}")
        if "taken back" not in outcomes:
            failures.append(f"{case.name}: no signal came in time to take the delivery back: {outcomes}")
except Exception as e:  # a gdb error is a failure too, never a pass
    failures.append(f"{type(e).__name__}: {e}")
finally:
    shutil.rmtree(work, ignore_errors=True)

for f in failures:
    print("FAIL: " + f)
print("delivery:", "FAILED" if failures else "every run delivered everything or took it all back")
gdb.execute(f"quit {1 if failures else 0}")
