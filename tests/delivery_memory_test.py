#!/usr/bin/python3
"""Memory running out after a run delivered, for every destination: forms (keysplit), a key
on a PKCS#11 token (SoftHSMv2), a wrap file, a TR-31 key block and the key printed
(keysplit-combine), each with a ceremony record. A library preloaded into the release
programs (support/exhaust_memory.c, built here without sanitizers, whose allocator would not
let a program meet its own out-of-memory path) takes every byte of memory left just as the
run writes its record's ending: after it delivered, before its report says so. The run must
take back what it delivered (no form, no object on the token, no wrap file, no line of the
report saying it was done), say "out of memory", end with status 1, and leave as its record's
last line an "undone" of that ending with status 1; the record's chain still holds. The same
runs without the library deliver everything, which shows the cases can succeed.

usage: delivery_memory_test.py KEYSPLIT KEYSPLIT-COMBINE exhaust_memory.c
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

keysplit, combine, source = sys.argv[1:4]
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN, PIN = "Memory", "1234-memory"
failures = []
work = tempfile.mkdtemp(prefix="keysplit-memory-")
os.chmod(work, 0o700)


def private(name, content):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, 0o600)
    return path


try:
    library = os.path.join(work, "exhaust_memory.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", library, source, "-ldl"], check=True)
    os.makedirs(f"{work}/tokens")
    conf = private("softhsm2.conf", f"directories.tokendir = {work}/tokens\nobjectstore.backend = file\n"
                                    "log.level = ERROR\n")
    env = dict(os.environ, SOFTHSM2_CONF=conf)
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", TOKEN, "--so-pin", "87654321", "--pin", PIN],
                   check=True, stdout=subprocess.DEVNULL, env=env)
    pin_file = private("pin", PIN + "\n")
    kbpk = private("kbpk", "89E88CF7931444F334BD7547FC3F380C\n")
    aes_pair = private("aes", "".join(os.urandom(32).hex().upper() + "\n" for _ in range(2)))
    des_pair = private("des", "".join(os.urandom(16).hex().upper() + "\n" for _ in range(2)))
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                    f"{work}/rsa.key"], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", f"{work}/rsa.key", "-pubout", "-out", f"{work}/rsa.pem"], check=True,
                   capture_output=True)
    forms, wrapped = os.path.join(work, "forms"), os.path.join(work, "wrapped")
    for d in (forms, wrapped):
        os.mkdir(d, 0o700)

    def objects():
        return sorted(n for _, _, names in os.walk(f"{work}/tokens") for n in names
                      if n.endswith(".object") and n != "token.object")

    def left():
        return {"forms": sorted(os.listdir(forms)), "wrapped": sorted(os.listdir(wrapped)), "token": objects()}

    CASES = [
        ("forms", [keysplit, "-generate", "16", "-key-type", "AES", "-parts", "2", "-forms", forms], None,
         "  A Form: "),
        ("token", [combine, "-key-type", "AES", "-pkcs11-module", MODULE, "-pkcs11-token", TOKEN, "-pkcs11-label",
                   "key {n}", "-pkcs11-pin-file", pin_file], aes_pair, "Key HSM : "),
        ("wrap", [combine, "-key-type", "AES", "-wrap-for", "aws-kms", "-wrap-key", f"{work}/rsa.pem", "-wrap-out",
                  f"{wrapped}/key.bin"], aes_pair, "Key wrap: "),
        ("tr31", [combine, "-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk], des_pair,
         "Key TR31: "),
        ("print-key", [combine, "-key-type", "AES", "-print-key"], aes_pair, "Key     : "),
    ]
    for n, (name, argv, stdin, done_line) in enumerate(CASES):
        for starved in (False, True):
            record = os.path.join(work, f"{name}-{starved}.jsonl")
            run_env = dict(env, LD_PRELOAD=library, KEYSPLIT_EXHAUST_FILE=record, KEYSPLIT_EXHAUST_AT="2") \
                if starved else env
            before = left()
            with open(stdin or os.devnull) as f:
                done = subprocess.run([a.replace("{n}", f"{n}{starved}") for a in argv] + ["-record", record],
                                      stdin=f, capture_output=True, text=True, env=run_env)
            lines = open(record).read().splitlines()
            last = json.loads(lines[-1]) if lines else {}
            checked = subprocess.run([combine, "-check-record", record], capture_output=True, text=True)
            what = f"{name}, {'out of memory' if starved else 'enough memory'}"
            if checked.returncode != 0:
                failures.append(f"{what}: -check-record: {checked.stderr.strip()}")
            now = left()
            if starved:
                ok = (done.returncode == 1 and now == before and done_line not in done.stdout
                      and "out of memory" in done.stderr and last.get("event") == "undone"
                      and last.get("status") == 1 and "out of memory" in last.get("failure", ""))
            else:
                ok = done.returncode == 0 and done_line in done.stdout and now != before or name in ("tr31",
                                                                                                   "print-key")
                ok = ok and done.returncode == 0 and last.get("status") == 0
            if not ok:
                failures.append(f"{what}: status {done.returncode}, left {now} (before {before}), record {last}, "
                                f"output {done.stdout!r}, error {done.stderr!r}")
            print(f"{what}: status {done.returncode}, {done.stderr.strip().splitlines()[-1:] }")
            for d in (forms, wrapped):
                for name_left in os.listdir(d):
                    os.remove(os.path.join(d, name_left))
except Exception as e:  # a failure too, never a pass
    failures.append(f"{type(e).__name__}: {e}")
finally:
    shutil.rmtree(work, ignore_errors=True)

for f in failures:
    print("FAIL: " + f)
print("out of memory after delivery:", "FAILED" if failures else "every delivery taken back")
sys.exit(1 if failures else 0)
