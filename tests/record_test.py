"""The ceremony record (-record) of both programs, as an auditor reads it: each run adds a
started line and a line that ends it, which Python's json reads, with the fields the manual
lists and the values the run printed (check values, form paths, the SHA-256 of each form
file, the recipients' fingerprints as gpg shows them), and prints the number and SHA-256
(hashlib's) of its ending; no window of the key or of any component is in the file;
keysplit-combine -check-record counts the entries, finds a line edited or removed, names the
runs killed on the way (SIGKILL before and after the forms were written) and finds a line
by its SHA-256; a record that is a symbolic link or that others can read is refused before
anything is done; a record that cannot be written takes the forms away and is cut back, a
file-size limit killing nothing; a report that cannot be written is recorded as undoing
the run's ending.

usage: record_test.py KEYSPLIT KEYSPLIT_COMBINE KEY_DIR
(KEY_DIR as support/make_openpgp_keys.sh makes it)
"""

import fcntl
import hashlib
import json
import os
import pwd
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from sealed_forms import open_sealed  # noqa: E402

keysplit, combine, keys = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
# A known key for the runs that take one (-input): double-length DES.
KEY = "0123456789ABCDEFFEDCBA9876543210"


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(program, args, cwd, stdin=None, preexec=None):
    return subprocess.run([program] + args, cwd=cwd, capture_output=True, text=True,
                          input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                          preexec_fn=preexec)


def lines_of(path):
    with open(path, "rb") as f:
        return f.read().split(b"\n")[:-1]


def decrypt(home, path):
    """The text of a sealed form, opened with gpg under a copy of the GnuPG home `home`."""
    return open_sealed(keys, home, path)[1]


def fingerprint(key_file):
    """The primary key's fingerprint as gpg shows it."""
    with tempfile.TemporaryDirectory(prefix="keysplit-record-gpg-") as home:
        done = subprocess.run(["gpg", "--homedir", home, "--batch", "--with-colons", "--show-keys", key_file],
                              capture_output=True, text=True)
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
    return next(line.split(":")[9] for line in done.stdout.splitlines() if line.startswith("fpr:"))


def part_of(form_text):
    """A form's component, its digits joined across lines."""
    digits, taking = "", False
    for line in form_text.splitlines():
        if re.match(r"  [A-I] Part: ", line):
            digits, taking = line[10:].replace(" ", ""), True
        elif taking and re.match(r" {10}[0-9A-F]", line):
            digits += line.strip().replace(" ", "")
        else:
            taking = False
    return digits


def report_values(stdout):
    """The KCV lines of a report or of keysplit-combine's output: {"A": "0AE3AA", ..., "Key": ...}."""
    return {m.group(1).strip(): m.group(2) for m in re.finditer(r"^(  [A-I]|Key) KCV : ([0-9A-F]{6})", stdout, re.M)}


def windows(hex_text):
    """Every text by which 8 hex digits of `hex_text` could show: plain and grouped by four
    as the forms print them, upper and lower case; and every 4-byte window of the bytes."""
    found = set()
    grouped = " ".join(hex_text[i:i + 4] for i in range(0, len(hex_text), 4))
    digit_at = [i for i, c in enumerate(grouped) if c != " "]
    for i in range(len(hex_text) - 7):
        for text in (hex_text[i:i + 8], grouped[digit_at[i]:digit_at[i + 7] + 1]):
            found.add(text.upper().encode())
            found.add(text.lower().encode())
    raw = bytes.fromhex(hex_text)
    found.update(raw[i:i + 4] for i in range(len(raw) - 3))
    return found


def check_secrets_absent(name, path, secrets):
    with open(path, "rb") as f:
        content = f.read()
    for label, hex_text in secrets.items():
        for window in windows(hex_text):
            if window in content:
                fail(f"{name}: the record holds {window!r}, from {label}")
                break


def check_entry(name, line, want):
    """The entry parses as JSON and holds `want` (field: value); time, user, host and
    version as this machine gives them."""
    try:
        entry = json.loads(line.decode("utf-8", "surrogateescape"))
    except ValueError as e:
        fail(f"{name}: the line is no JSON ({e}): {line!r}")
        return None
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", entry.get("time", "")):
        fail(f"{name}: time {entry.get('time')!r} is no UTC ISO 8601 time")
    expected = dict(want, user=pwd.getpwuid(os.geteuid()).pw_name, host=os.uname().nodename)
    for field, value in expected.items():
        if entry.get(field) != value:
            fail(f"{name}: {field} is {entry.get(field)!r}, expected {value!r}")
    if not re.fullmatch(r"\d+\.\d+\.\d+", entry.get("version", "")):
        fail(f"{name}: version {entry.get('version')!r}")
    if list(entry)[-1] != "prev":
        fail(f"{name}: prev is not the last field: {list(entry)}")
    for field in ("key", "mac", "macs", "kbpk", "pin", "part", "parts"):
        if field in entry:
            fail(f"{name}: the entry has a field {field!r}")
    return entry


def sha(line):
    return hashlib.sha256(line).hexdigest()


def report_line(path, lines):
    """The line a run prints last: the number and SHA-256 of the record's last line."""
    return f"Record  : {path} line {len(lines)}  SHA-256 {sha(lines[-1])}\n"


def check_started(name, line, program, arguments, prev):
    check_entry(name + " (started)", line, {"program": program, "event": "started", "arguments": arguments,
                                             "prev": prev})
    entry = json.loads(line.decode("utf-8", "surrogateescape"))
    if list(entry) != ["time", "program", "version", "user", "host", "event", "arguments", "prev"]:
        fail(f"{name}: the started line has the fields {list(entry)}")


def kcv_list(values, letters):
    return [{"letter": letter, "kcv": values[letter]} for letter in letters]


def check_chain(name, path):
    prev = EMPTY_SHA256
    for number, line in enumerate(lines_of(path), 1):
        entry = json.loads(line.decode("utf-8", "surrogateescape"))
        if entry["prev"] != prev:
            fail(f"{name}: line {number}: prev {entry['prev']} is not the SHA-256 of the line before ({prev})")
        prev = hashlib.sha256(line).hexdigest()


with tempfile.TemporaryDirectory(prefix="keysplit-record-") as work:
    record = os.path.join(work, "ceremony.jsonl")
    secrets = {}

    # 1. A key drawn and split into forms, A and C sealed to their custodians' keys.
    os.mkdir(os.path.join(work, "forms"))
    args = ["-generate", "32", "-key-type", "AES", "-parts", "3", "-forms", "forms", "-label", "Zone master key",
            "-recipient", "A=" + os.path.join(keys, "rsa.pgp"), "-recipient", "C=" + os.path.join(keys, "cv25519.asc"),
            "-record", "ceremony.jsonl"]
    done = run(keysplit, args, work)
    if done.returncode != 0 or done.stderr:
        fail(f"split with forms: status {done.returncode}, {done.stderr!r}")
    values = report_values(done.stdout)
    forms = {"A": ("forms/A.txt.asc", "rsa", "rsa.pgp"), "B": ("forms/B.txt", None, None),
             "C": ("forms/C.txt.asc", "cv25519", "cv25519.asc")}
    parts = {}
    expected_forms = []
    for letter, (path, home, key_file) in forms.items():
        full = os.path.join(work, path)
        with open(full, "rb") as f:
            content = f.read()
        text = decrypt(home, full) if home else content.decode()
        parts[letter] = part_of(text)
        form = {"letter": letter, "path": path, "sha256": hashlib.sha256(content).hexdigest()}
        if key_file:
            form["recipient"] = fingerprint(os.path.join(keys, key_file))
        expected_forms.append(form)
    key = "%064X" % (int(parts["A"], 16) ^ int(parts["B"], 16) ^ int(parts["C"], 16))
    secrets.update({"the drawn key": key, **{"component " + l: p for l, p in parts.items()}})
    lines = lines_of(record)
    if len(lines) != 2:
        fail(f"split with forms: {len(lines)} lines in the record, expected 2")
    else:
        check_started("split with forms", lines[0], "keysplit", args, EMPTY_SHA256)
        check_entry("split with forms", lines[1], {
            "program": "keysplit", "event": "ended", "started": sha(lines[0]), "arguments": args,
            "label": "Zone master key", "key_type": "AES",
            "key_length": 32, "components": 3, "kcv_method": "CMAC", "key_kcv": values.get("Key"),
            "component_kcvs": kcv_list(values, "ABC"), "forms": expected_forms, "status": 0,
            "prev": sha(lines[0])})
        if not done.stdout.endswith(report_line("ceremony.jsonl", lines)):
            fail(f"split with forms: the report does not end with the record's line: {done.stdout!r}")

    # 2. A known key split into clear forms (the key given on the command line, left out of
    #    the record), then combined wrongly (A and B of three) and into a TR-31 key block.
    os.mkdir(os.path.join(work, "des"))
    args = ["-input", KEY, "-key-type", "DES", "-parts", "3", "-forms", "des", "-record=ceremony.jsonl"]
    done = run(keysplit, args, work)
    des_values = report_values(done.stdout)
    des_parts = {}
    for letter in "ABC":
        with open(os.path.join(work, "des", letter + ".txt")) as f:
            des_parts[letter] = part_of(f.read())
    secrets.update({"the DES key": KEY, **{"DES component " + l: p for l, p in des_parts.items()}})
    shown_args = ["-input", "<given>"] + args[2:]
    runs = [
        ("the DES split", keysplit, args, None, 0,
         {"program": "keysplit", "arguments": shown_args, "key_type": "DES", "key_length": 16, "components": 3,
          "kcv_method": "ECB", "key_kcv": des_values.get("Key"), "component_kcvs": kcv_list(des_values, "ABC"),
          "status": 0}),
        ("a failed combine", combine, ["-key-type", "DES", "-record", "ceremony.jsonl", "des/A.txt", "des/B.txt"],
         None, 1,
         {"program": "keysplit-combine", "status": 1, "failure": "component C is missing (the forms say 3)"}),
        ("a TR-31 export", combine, ["-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", "kbpk",
                                     "-tr31-block", "KC", "-record", "ceremony.jsonl", "des/A.txt", "des/B.txt",
                                     "des/C.txt"], None, 0,
         {"program": "keysplit-combine", "key_type": "DES", "components": 3, "key_length": 16,
          "kcv_method": "ECB", "key_kcv": des_values.get("Key"), "component_kcvs": kcv_list(des_values, "ABC"),
          # The header as written: 16 + KC0C00<KCV> and PB04 (16) + the key field padded to 24
          # bytes and then to whole blocks (64 hex digits) + the MAC (16) = 112 characters, with
          # two optional blocks; KC's data is 00 and the key's legacy KCV.
          "tr31_header": "B0112P0TE00E0200", "tr31_kc": "00" + (des_values.get("Key") or ""), "status": 0}),
        ("an option error after the key", keysplit, ["-record", "ceremony.jsonl", "-input=" + KEY, "-bogus", KEY],
         None, 2,
         {"program": "keysplit", "arguments": ["-record", "ceremony.jsonl", "-input=<given>", "<not read>",
                                               "<not read>"],
          "status": 2, "failure": "flag provided but not defined: -bogus"}),
        ("the key left where an option was due", keysplit,
         ["-key-type", "DES", "-record", "ceremony.jsonl", KEY], None, 1,
         {"arguments": ["-key-type", "DES", "-record", "ceremony.jsonl", "<ignored>"], "status": 1,
          "failure": "key value (-input) not specified"}),
        ("the key from standard input", keysplit,
         ["-input", "-", "-key-type", "DES", "-kcv", "-record", "ceremony.jsonl"], KEY + "\n", 0,
         {"arguments": ["-input", "-", "-key-type", "DES", "-kcv", "-record", "ceremony.jsonl"],
          "key_kcv": des_values.get("Key"), "status": 0}),
    ]
    kbpk = os.path.join(work, "kbpk")
    with open(kbpk, "w") as f:
        f.write("89E88CF7931444F334BD7547FC3F380C\n")
    os.chmod(kbpk, 0o600)
    for index, (name, program, run_args, stdin, status, want) in enumerate(runs):
        before = len(lines_of(record))
        if index > 0:
            done = run(program, run_args, work, stdin)
            if done.returncode != status:
                fail(f"{name}: status {done.returncode}, expected {status}: {done.stderr!r}")
            if name == "a TR-31 export" and not re.search(r"^Key TR31: B0", done.stdout, re.M):
                fail(f"{name}: no key block: {done.stdout!r}")
        lines = lines_of(record)
        # A run refused at its options reads nothing and appends its ending alone.
        added = 1 if status == 2 else 2
        if index > 0 and len(lines) != before + added:
            fail(f"{name}: {len(lines) - before} lines added, expected {added}")
            continue
        want = dict(want, arguments=want.get("arguments", run_args), event="ended",
                    prev=sha(lines[-2]))
        if added == 2:
            check_started(name, lines[-2], want.get("program", "keysplit"), want["arguments"], sha(lines[-3]))
            want["started"] = sha(lines[-2])
        entry = check_entry(name, lines[-1], want)
        if entry is not None and added == 1 and "started" in entry:
            fail(f"{name}: the ending names a start: {entry['started']}")
        # A usage error has no report, and prints no record's line.
        if (status != 2) != done.stdout.endswith(report_line("ceremony.jsonl", lines)):
            fail(f"{name}: the output does not end with the record's line, or a usage error's does: "
                 f"{done.stdout!r}")

    check_chain("the record", record)
    check_secrets_absent("the record", record, secrets)
    if os.stat(record).st_mode & 0o777 != 0o600:
        fail(f"the record's mode is {os.stat(record).st_mode & 0o777:o}, expected 600")

    # 3. The chain: counted when intact; an edit or a removal named by its line.
    original = lines_of(record)
    count = len(original)
    intact = f"{count} entries, every prev matches the line before\n" + report_line("ceremony.jsonl", original)
    done = run(combine, ["-check-record", "ceremony.jsonl"], work)
    if done.returncode != 0 or done.stdout != intact:
        fail(f"check of the intact record: status {done.returncode}, {done.stdout!r} {done.stderr!r}")
    des = next(i for i, line in enumerate(original) if b'"key_type":"DES"' in line)

    def edited(lines):
        lines = list(lines)
        lines[des] = lines[des].replace(b'"key_type":"DES"', b'"key_type":"AES"')
        return lines

    tampering = [
        (f"line {des + 1} edited", edited, f"line {des + 2}: prev does not match line {des + 1}"),
        ("line 2 removed", lambda lines: lines[:1] + lines[2:], "line 2: prev does not match line 1"),
        ("line 1 removed", lambda lines: lines[1:], "line 1: prev is not that of the first line (the SHA-256 of nothing)"),
        ("two lines swapped", lambda lines: [lines[1], lines[0]] + lines[2:], "line 1: prev is not that of the first line (the SHA-256 of nothing)"),
        ("the last line cut short", lambda lines: lines[:-1] + [lines[-1][:-5]], "no prev at the end of the line"),
    ]
    for name, change, message in tampering:
        copy = os.path.join(work, "tampered.jsonl")
        changed = change(original)
        if changed == original:
            fail(f"{name}: the change changed nothing")
        with open(copy, "wb") as f:
            f.write(b"".join(line + b"\n" for line in changed))
        done = run(combine, ["-check-record", copy], work)
        if done.returncode != 1 or message not in done.stderr or done.stdout:
            fail(f"{name}: status {done.returncode}, {done.stderr!r}, expected {message!r}")
    done = run(combine, ["-check-record", "ceremony.jsonl", "-key-type", "AES"], work)
    if done.returncode != 2:
        fail(f"-check-record with another option: status {done.returncode}")

    # The last line is vouched for by its SHA-256 kept elsewhere, as the run printed it: an
    # edit to it keeps the chain, and the head is then no longer found. A head that is found
    # says how many lines follow it.
    last_edited = original[:-1] + [original[-1].replace(b'"status":0', b'"status":1')]
    if last_edited == original:
        fail("the last line's edit changed nothing")
    with open(os.path.join(work, "last.jsonl"), "wb") as f:
        f.write(b"".join(line + b"\n" for line in last_edited))
    heads = [
        ("the last line's head", "ceremony.jsonl", sha(original[-1]).upper(), 0,
         intact.replace("Record  :", "Head    : line %d  0 lines follow it\nRecord  :" % count), ""),
        ("line 2's head", "ceremony.jsonl", sha(original[1]), 0,
         intact.replace("Record  :", "Head    : line 2  %d lines follow it\nRecord  :" % (count - 2)), ""),
        ("the last line edited", "last.jsonl", sha(original[-1]), 1, "",
         f'keysplit-combine: "last.jsonl" holds no line whose SHA-256 is {sha(original[-1])}\n'),
        ("a head that is no SHA-256", "ceremony.jsonl", sha(original[-1])[1:], 2, "",
         "record head (-record-head) must be a SHA-256: 64 hexadecimal digits\n"),
    ]
    for name, path, head, status, stdout, stderr in heads:
        done = run(combine, ["-check-record", path, "-record-head", head], work)
        if done.returncode != status or done.stdout != stdout or not done.stderr.startswith(stderr):
            fail(f"{name}: status {done.returncode}, {done.stdout!r} {done.stderr!r}")
    done = run(combine, ["-check-record", "last.jsonl"], work)
    if done.returncode != 0 or done.stdout != intact.replace(sha(original[-1]), sha(last_edited[-1])).replace(
            "ceremony.jsonl", "last.jsonl"):
        fail(f"the last line edited, checked without a head: {done.stdout!r} {done.stderr!r}")

    # 4. Records that are refused before anything is done: no form, no line anywhere.
    elsewhere = os.path.join(work, "elsewhere.jsonl")
    shutil.copy(record, elsewhere)
    os.chmod(elsewhere, 0o600)
    os.symlink(elsewhere, os.path.join(work, "link.jsonl"))
    readable = os.path.join(work, "readable.jsonl")
    shutil.copy(record, readable)
    os.chmod(readable, 0o644)
    refusals = [
        ("a symbolic link", "link.jsonl", 'record (-record) "link.jsonl" is a symbolic link; give the file itself'),
        ("a file others can read", "readable.jsonl",
         'record (-record) "readable.jsonl" can be used by its group or others (mode 0644); '
         'make it private: chmod 600 "readable.jsonl"'),
        ("a directory", "forms", 'record (-record) "forms": Is a directory'),
    ]
    for name, path, message in refusals:
        for program, run_args in ((keysplit, ["-generate", "16", "-key-type", "DES", "-forms", "refused"]),
                                  (combine, ["-key-type", "DES", "des/A.txt", "des/B.txt", "des/C.txt"])):
            os.makedirs(os.path.join(work, "refused"), exist_ok=True)
            before = {p: open(os.path.join(work, p), "rb").read() for p in ("elsewhere.jsonl", "readable.jsonl")}
            done = run(program, ["-record", path] + run_args, work)
            prefix = os.path.basename(program)
            if done.returncode != 1 or done.stderr != f"{prefix}: {message}\n" or done.stdout:
                fail(f"{name} ({prefix}): status {done.returncode}, {done.stdout!r} {done.stderr!r}")
            if os.listdir(os.path.join(work, "refused")):
                fail(f"{name}: forms were written: {os.listdir(os.path.join(work, 'refused'))}")
            for p, content in before.items():
                if open(os.path.join(work, p), "rb").read() != content:
                    fail(f"{name}: {p} was changed")

    # 5. A record that cannot be written (a file-size limit within the run's ending: the
    #    started line and the forms fit, the ending does not) ends the run with status 1, the
    #    forms it wrote taken away and the record cut back to its started line, which then
    #    shows as a run that never ended. A limit already reached stops the run before it
    #    starts. With SIGXFSZ at its default, as a shell leaves it, the limit kills nothing.
    def limited(limit, ignore=True):
        def limit_it():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignore else signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return limit_it

    def sizes_of_run(args):
        """The sizes of the started line and the ending of a run of `args` into a scratch
        record (the same lengths as any other run's of them, on this machine)."""
        scratch = os.path.join(work, "test.jsonl")
        run(keysplit, args + ["-record", "test.jsonl"], work, stdin=KEY + "\n")
        sizes = [len(line) + 1 for line in lines_of(scratch)]
        os.remove(scratch)
        shutil.rmtree(os.path.join(work, "lost"), ignore_errors=True)
        os.mkdir(os.path.join(work, "lost"))
        return sizes

    os.mkdir(os.path.join(work, "lost"))
    with_forms = ["-input", "-", "-key-type", "DES", "-forms", "lost"]
    without = ["-input", "-", "-key-type", "DES", "-kcv"]
    limits = [
        # name, arguments, SIGXFSZ ignored, where the limit falls (started line, ending)
        ("forms", with_forms, True, lambda start, end: start + end // 2),
        ("no forms, SIGXFSZ at its default", without, False, lambda start, end: start + end // 2),
        ("no forms, a limit at the ending's first byte", without, False, lambda start, end: start),
        ("no room for the started line", with_forms, False, lambda start, end: start // 2),
    ]
    for name, args, ignore, where in limits:
        full = os.path.join(work, "full.jsonl")
        shutil.copy(record, full)
        os.chmod(full, 0o600)
        before = open(full, "rb").read()
        start, end = sizes_of_run(args)
        limit = len(before) + where(start, end)
        done = run(keysplit, args + ["-record", "full.jsonl"], work, stdin=KEY + "\n", preexec=limited(limit, ignore))
        after = open(full, "rb").read()
        kept = len(before) + start if limit >= len(before) + start else len(before)
        cut = f"; cut back to its {kept} bytes" if limit > kept else ""
        message = f'keysplit: cannot write the record "full.jsonl": File too large{cut}\n'
        if done.returncode != 1 or done.stderr != message:
            fail(f"{name}: status {done.returncode}, {done.stdout!r} {done.stderr!r}, expected {message!r}")
        if os.listdir(os.path.join(work, "lost")):
            fail(f"{name}: forms left behind: {os.listdir(os.path.join(work, 'lost'))}")
        if "Form:" in done.stdout or "Part:" in done.stdout or "Record  :" in done.stdout:
            fail(f"{name}: the report shows what was not recorded: {done.stdout!r}")
        if len(after) != kept or not after.startswith(before):
            fail(f"{name}: the record is {len(after)} bytes, expected {kept}, the old ones kept")
        checked = run(combine, ["-check-record", "full.jsonl"], work)
        unended = "Unended : line" in checked.stdout
        if checked.returncode != 0 or unended != (kept > len(before)):
            fail(f"{name}: the record checks as {checked.stdout!r} {checked.stderr!r}")
    # The same limit without a record: the forms fit, so it was the record that failed.
    done = run(keysplit, ["-generate", "16", "-key-type", "DES", "-forms", "lost"], work,
               preexec=limited(len(before) + 100))
    if done.returncode != 0 or len(os.listdir(os.path.join(work, "lost"))) != 2:
        fail(f"the forms alone under the limit: status {done.returncode}, {done.stderr!r}")

    # 6. Runs killed on the way (SIGKILL, as a power cut or a crash would end them): before
    #    any key was read (waiting for it on standard input), and after the forms were
    #    written (waiting for the record's lock to write the ending), in keysplit and in
    #    keysplit-combine. -check-record names each, in order, with its time, program and
    #    arguments; the runs that ended are not named.
    killed = os.path.join(work, "killed.jsonl")

    def blocked_on_lock(pid):
        with open("/proc/locks") as f:
            return any("->" in line and f" {pid} " in line for line in f)

    def wait_for(what, condition):
        deadline = time.monotonic() + 20
        while not condition():
            if time.monotonic() > deadline:
                fail(f"waited in vain for {what}")
                return False
            time.sleep(0.01)
        return True

    def killed_run(name, program, args, stdin, after_forms):
        before = len(lines_of(killed)) if os.path.exists(killed) else 0
        process = subprocess.Popen([program] + args, cwd=work, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        lock = None
        try:
            wait_for(f"{name}: its started line", lambda: os.path.exists(killed) and len(lines_of(killed)) > before)
            if after_forms:
                lock = os.open(killed, os.O_RDONLY)
                fcntl.flock(lock, fcntl.LOCK_EX)
                process.stdin.write(stdin.encode())
                process.stdin.close()
                wait_for(f"{name}: the wait for the lock", lambda: blocked_on_lock(process.pid))
            process.kill()
            process.wait()
        finally:
            if lock is not None:
                os.close(lock)
        return lines_of(killed)[before]

    os.mkdir(os.path.join(work, "killed"))
    kills = [
        ("keysplit before the key", keysplit, ["-input", "-", "-key-type", "DES", "-forms", "killed"], False),
        ("keysplit after the forms", keysplit, ["-input", "-", "-key-type", "DES", "-forms", "killed"], True),
        ("keysplit-combine before the components", combine, ["-key-type", "DES"], False),
        ("keysplit-combine after its check values", combine, ["-key-type", "DES"], True),
    ]
    expected = []
    for name, program, args, after_forms in kills:
        args = args + ["-record", "killed.jsonl"]
        stdin = KEY + "\n" if program == keysplit else "\n".join(des_parts.values()) + "\n"
        started = killed_run(name, program, args, stdin, after_forms)
        entry = json.loads(started)
        expected.append(f"Unended : line {len(lines_of(killed))}  {entry['time']}  {os.path.basename(program)}  "
                        + json.dumps(args, separators=(",", ":")) + "\n")
        # A run that ends, between the killed ones, is not named.
        run(keysplit, ["-input", KEY, "-key-type", "DES", "-kcv", "-record", "killed.jsonl"], work)
    lines = lines_of(killed)
    for number in range(len(lines) - 2, 0, -3):
        expected[number // 3] = expected[number // 3].replace(f"line {len(lines)}", f"line {number}")
    done = run(combine, ["-check-record", "killed.jsonl"], work)
    want = (f"{len(lines)} entries, every prev matches the line before\n" + "".join(expected) +
            report_line("killed.jsonl", lines))
    if done.returncode != 0 or done.stdout != want:
        fail(f"the killed runs: status {done.returncode}, {done.stdout!r} {done.stderr!r}, expected {want!r}")

    # 7. A report that cannot be written after the ending was: the run ends in status 1 and
    #    its ending is undone by a second line, with the failure; keysplit's forms are gone.
    undone = os.path.join(work, "undone.jsonl")
    os.mkdir(os.path.join(work, "undone"))
    reports = [
        ("keysplit", keysplit, ["-input", KEY, "-key-type", "DES", "-forms", "undone", "-record", "undone.jsonl"]),
        ("keysplit without forms", keysplit, ["-input", KEY, "-key-type", "DES", "-kcv", "-record", "undone.jsonl"]),
        ("keysplit-combine", combine, ["-key-type", "DES", "-record", "undone.jsonl", "des/A.txt", "des/B.txt",
                                       "des/C.txt"]),
    ]
    for name, program, args in reports:
        before = len(lines_of(undone)) if os.path.exists(undone) else 0
        with open("/dev/full", "w") as full_output:
            done = subprocess.run([program] + args, cwd=work, stdout=full_output, stderr=subprocess.PIPE, text=True,
                                  stdin=subprocess.DEVNULL)
        lines = lines_of(undone)[before:]
        prefix = os.path.basename(program)
        if done.returncode != 1 or done.stderr != f"{prefix}: write error: No space left on device\n":
            fail(f"{name} into /dev/full: status {done.returncode}, {done.stderr!r}")
        if len(lines) != 3:
            fail(f"{name} into /dev/full: {len(lines)} lines added, expected 3")
            continue
        ending = json.loads(lines[1])
        if ending.get("status") != 0:
            fail(f"{name} into /dev/full: the ending says status {ending.get('status')}")
        check_entry(name + " undone", lines[2], {
            "program": prefix, "event": "undone", "undoes": sha(lines[1]), "status": 1,
            "failure": "write error: No space left on device", "prev": sha(lines[1])})
        if os.listdir(os.path.join(work, "undone")):
            fail(f"{name} into /dev/full: forms left behind: {os.listdir(os.path.join(work, 'undone'))}")
    done = run(combine, ["-check-record", "undone.jsonl"], work)
    if done.returncode != 0 or "Unended" in done.stdout:
        fail(f"the undone runs: status {done.returncode}, {done.stdout!r} {done.stderr!r}")

    # 8. The ceremony plan a run is part of (-record-plan): every line the run appends carries
    #    it, in lower case, right after "event"; a value that is no SHA-256, or one without a
    #    record, is refused in each program's own way, and no line carries a malformed plan.
    plan_sha = hashlib.sha256(b'ceremony = "ZMK 2027"\n').hexdigest()
    planned = os.path.join(work, "planned.jsonl")
    os.mkdir(os.path.join(work, "planned"))
    plans = [
        # name, program, arguments, stdin, status, lines added, their plan, stdout start, stderr start
        ("keysplit with forms", keysplit,
         ["-input", KEY, "-key-type", "DES", "-forms", "planned", "-record", "planned.jsonl",
          "-record-plan", plan_sha.upper()], None, 0, 2, plan_sha, "", ""),
        ("keysplit-combine", combine,
         ["-key-type", "DES", "-record", "planned.jsonl", "-record-plan", plan_sha, "planned/A.txt",
          "planned/B.txt"], None, 0, 2, plan_sha, "", ""),
        ("keysplit's option error after the plan", keysplit,
         ["-record", "planned.jsonl", "-record-plan", plan_sha, "-bogus"], None, 2, 1, plan_sha, "",
         "flag provided but not defined: -bogus"),
        ("keysplit, a plan of 63 digits", keysplit,
         ["-input", KEY, "-key-type", "DES", "-kcv", "-record", "planned.jsonl", "-record-plan", plan_sha[1:]],
         None, 1, 2, None, "record plan (-record-plan) must be the plan's SHA-256: 64 hexadecimal digits\n", ""),
        ("keysplit-combine, a plan that is no hex", combine,
         ["-key-type", "DES", "-record", "planned.jsonl", "-record-plan", "g" * 64, "planned/A.txt"],
         None, 2, 1, None, "", "record plan (-record-plan) must be the plan's SHA-256: 64 hexadecimal digits\nUsage"),
        ("keysplit, a plan without a record", keysplit,
         ["-input", KEY, "-key-type", "DES", "-kcv", "-record-plan", plan_sha], None, 1, 0, None,
         "record plan (-record-plan) goes with -record\n", ""),
        ("keysplit-combine, a plan without a record", combine,
         ["-key-type", "DES", "-record-plan", plan_sha, "planned/A.txt"], None, 2, 0, None, "",
         "record plan (-record-plan) goes with -record\nUsage"),
    ]
    for name, program, args, stdin, status, added, plan, stdout, stderr in plans:
        before = len(lines_of(planned)) if os.path.exists(planned) else 0
        done = run(program, args, work, stdin)
        lines = lines_of(planned)[before:] if os.path.exists(planned) else []
        if done.returncode != status or not done.stdout.startswith(stdout) or not done.stderr.startswith(stderr):
            fail(f"{name}: status {done.returncode}, {done.stdout!r} {done.stderr!r}")
        if len(lines) != added:
            fail(f"{name}: {len(lines)} lines added to the record, expected {added}")
        for line in lines:
            entry = json.loads(line)
            if entry.get("plan") != plan:
                fail(f"{name}: a line's plan is {entry.get('plan')!r}, expected {plan!r}")
            if plan is not None and list(entry)[6] != "plan":
                fail(f"{name}: plan is not the field after event: {list(entry)}")
    check_chain("the record with plans", planned)

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("every record check passed")
