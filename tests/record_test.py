"""The ceremony record (-record) of both programs, as an auditor reads it: each run adds one
line that Python's json reads, with the fields the manual lists and the values the run
printed (check values, form paths, the SHA-256 of each form file, the recipients'
fingerprints as gpg shows them); no window of the key or of any component is in the file;
keysplit-combine -check-record counts the entries and finds a line edited or removed; a
record that is a symbolic link or that others can read is refused before anything is done,
and a record that cannot be written takes the forms away.

usage: record_test.py KEYSPLIT KEYSPLIT_COMBINE KEY_DIR
(KEY_DIR as support/make_openpgp_keys.sh makes it)
"""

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
    if len(lines) != 1:
        fail(f"split with forms: {len(lines)} lines in the record, expected 1")
    else:
        check_entry("split with forms", lines[0], {
            "program": "keysplit", "arguments": args, "label": "Zone master key", "key_type": "AES",
            "key_length": 32, "components": 3, "kcv_method": "CMAC", "key_kcv": values.get("Key"),
            "component_kcvs": kcv_list(values, "ABC"), "forms": expected_forms, "status": 0,
            "prev": EMPTY_SHA256})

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
        if index > 0 and len(lines) != before + 1:
            fail(f"{name}: {len(lines) - before} lines added, expected 1")
            continue
        want = dict(want, arguments=want.get("arguments", run_args))
        check_entry(name, lines[-1], dict(want, prev=hashlib.sha256(lines[-2]).hexdigest()))

    check_chain("the record", record)
    check_secrets_absent("the record", record, secrets)
    if os.stat(record).st_mode & 0o777 != 0o600:
        fail(f"the record's mode is {os.stat(record).st_mode & 0o777:o}, expected 600")

    # 3. The chain: counted when intact; an edit or a removal named by its line.
    count = len(lines_of(record))
    done = run(combine, ["-check-record", "ceremony.jsonl"], work)
    if done.returncode != 0 or done.stdout != f"{count} entries, every prev matches the line before\n":
        fail(f"check of the intact record: status {done.returncode}, {done.stdout!r} {done.stderr!r}")
    original = lines_of(record)

    def edited(lines):
        lines = list(lines)
        lines[1] = lines[1].replace(b'"key_type":"DES"', b'"key_type":"AES"')
        return lines

    tampering = [
        ("line 2 edited", edited, "line 3: prev does not match line 2"),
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

    # 5. A record that cannot be written (a file-size limit below its size: the forms fit, the
    #    line does not) ends the run with status 1, and the forms it wrote are taken away.
    full = os.path.join(work, "full.jsonl")
    shutil.copy(record, full)
    os.chmod(full, 0o600)
    before = open(full, "rb").read()
    limit = 2048
    if len(before) <= limit:
        fail(f"the record is too short ({len(before)} bytes) to stand above the limit")

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    os.mkdir(os.path.join(work, "lost"))
    done = run(keysplit, ["-generate", "16", "-key-type", "DES", "-forms", "lost", "-record", "full.jsonl"], work,
               preexec=limited)
    if done.returncode != 1 or done.stderr != 'keysplit: cannot write the record "full.jsonl": File too large\n':
        fail(f"an unwritable record: status {done.returncode}, {done.stdout!r} {done.stderr!r}")
    if os.listdir(os.path.join(work, "lost")):
        fail(f"an unwritable record: forms left behind: {os.listdir(os.path.join(work, 'lost'))}")
    if "Form:" in done.stdout:
        fail(f"an unwritable record: the report shows forms: {done.stdout!r}")
    if open(full, "rb").read() != before:
        fail("an unwritable record: the record was changed")
    # The same limit without a record: the forms fit, so it was the record that failed.
    done = run(keysplit, ["-generate", "16", "-key-type", "DES", "-forms", "lost"], work, preexec=limited)
    if done.returncode != 0 or len(os.listdir(os.path.join(work, "lost"))) != 2:
        fail(f"the forms alone under the limit: status {done.returncode}, {done.stderr!r}")

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("every record check passed")
