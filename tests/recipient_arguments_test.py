"""The key given as an argument is gone from /proc/<pid>/cmdline, which every local user may
read, before the run opens a file of its own: the custodians' key files and the OpenPGP
library may take long to open and read (a key file on a slow share), so the key must not
wait in the process list for them.

The program runs under gdb, stopped at each openat system call it makes once main has
begun; at the opening of each -recipient key file and of the OpenPGP library (librnp), the
process's cmdline is read and must not hold the key's text. Before main, only the dynamic
linker opens files (the program's libraries), and nothing can overwrite the arguments then.

usage: recipient_arguments_test.py KEYSPLIT KEY_DIR  (KEY_DIR as support/make_openpgp_keys.sh makes it)
"""

import os
import secrets
import subprocess
import sys
import tempfile

keysplit, keys = sys.argv[1], sys.argv[2]

# Run by gdb: stops at every openat, and at each one that opens a key file or librnp reads
# the cmdline; prints one "open PATH: clean|KEY" line for each.
GDB_SCRIPT = r'''
import gdb, os
key = os.environ["RESIDUE_KEY"].encode()
watched = os.environ["RESIDUE_FILES"].split("\n")
gdb.execute("catch syscall openat")
gdb.execute("run")
while gdb.selected_inferior().pid != 0:
    if int(gdb.parse_and_eval("$orig_rax")) == 257 and int(gdb.parse_and_eval("$rax")) == -38:  # at entry
        path = gdb.parse_and_eval("(const char*)$rsi").string()
        if path in watched or "librnp" in path:
            pid = gdb.selected_inferior().pid
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
            print(f"open {path}: " + ("KEY" if key in cmdline else "clean"), flush=True)
    try:
        gdb.execute("continue")
    except gdb.error:
        break
'''

failures = []
with tempfile.TemporaryDirectory(prefix="keysplit-arguments-") as work:
    script = os.path.join(work, "watch.py")
    with open(script, "w") as f:
        f.write(GDB_SCRIPT)
    os.mkdir(os.path.join(work, "forms"))
    key = secrets.token_hex(16).upper()  # a key of this run only: found nowhere by chance
    files = [os.path.join(keys, "rsa.pgp"), os.path.join(keys, "cv25519.asc")]
    args = ["-input", key, "-key-type", "AES", "-parts", "2", "-forms", os.path.join(work, "forms"),
            "-recipient", "A=" + files[0], "-recipient", "B=" + files[1]]
    env = dict(os.environ, RESIDUE_KEY=key, RESIDUE_FILES="\n".join(files))
    done = subprocess.run(["gdb", "-q", "-batch", "-nx", "-ex", "set startup-with-shell off",
                           "-ex", "set args " + " ".join(args), "-x", script, keysplit],
                          env=env, capture_output=True, text=True, timeout=120)
    seen = [line for line in done.stdout.splitlines() if line.startswith("open ")]
    print("\n".join(seen))
    if not any("librnp" in line for line in seen) or not all(any(f in line for line in seen) for f in files):
        failures.append(f"gdb saw no opening of librnp and both key files: {done.stdout!r} {done.stderr!r}")
    for line in seen:
        if not line.endswith(": clean"):
            failures.append("the key is in /proc/<pid>/cmdline at " + line)
    if sorted(os.listdir(os.path.join(work, "forms"))) != ["A.txt.asc", "B.txt.asc"]:
        failures.append(f"the run under gdb wrote {os.listdir(os.path.join(work, 'forms'))}: {done.stdout!r}")

for failure in failures:
    print("FAIL: " + failure)
sys.exit(1 if failures else 0)
