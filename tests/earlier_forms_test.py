"""Forms that earlier releases of keysplit wrote are read by this keysplit-combine: component
and share forms of every kind, made by keysplit 1.0.0, 1.1.0 and 1.2.1 built from this
repository's history (tests/data/forms-VERSION, throwaway keys those versions drew). Every
check value on them is ok, the key formed has the KCV its forms give as pycryptodome computes
it, each form's receipt is ok, and a "#" line that the forms do not define (a name written in
by hand) changes nothing.

usage: earlier_forms_test.py KEYSPLIT_COMBINE
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from Cryptodome.Cipher import AES, DES3

combine = sys.argv[1]
data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
failures = []

# (folder, the letters that form the key): every kind of form the releases write.
CASES = [
    ("aes-3-parts", "ABC"),          # components of an AES key, CMAC, with its ECB KCV and a label
    ("des-mac-2-parts", "AB"),       # components of a DES key, odd parity, with CBC MAC lines
    ("des-shamir-2-of-3", "AC"),     # Shamir shares of a DES key
    ("des-xor-2-of-3", "BC"),        # XOR sets of a DES key, odd parity, labelled
    ("aes-shamir-3-of-4", "BCD"),    # Shamir shares of a 32-byte AES key, CMAC
]
VERSIONS = ["1.0.0", "1.1.0", "1.2.1"]


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(args):
    return subprocess.run([combine] + args, capture_output=True, text=True, stdin=subprocess.DEVNULL)


def said(form, label):
    found = re.search(r"^%s *: ?(.*)$" % re.escape(label), form, re.M)
    return found.group(1).replace(" ", "") if found else None


def kcv_of(key_type, hex_key):
    """The ECB KCV of a key: a zero block encrypted, 3 bytes kept."""
    key = bytes.fromhex(hex_key)
    if key_type == "AES":
        return AES.new(key, AES.MODE_ECB).encrypt(bytes(16))[:3].hex().upper()
    return DES3.new(DES3.adjust_key_parity(key), DES3.MODE_ECB).encrypt(bytes(8))[:3].hex().upper()


def check(version, case, letters, paths):
    name = "%s %s %s" % (version, case, letters)
    got = run(["-print-key"] + paths)
    key = re.search(r"^Key     : ([0-9A-F]+)$", got.stdout, re.M)
    if got.returncode != 0 or not key or "MISMATCH" in got.stdout or " ok" not in got.stdout:
        return fail("%s: status %d\n%s%s" % (name, got.returncode, got.stdout, got.stderr))
    with open(paths[0]) as f:
        form = f.read()
    key_type = "AES" if "# Key type:    AES" in form else "DES"
    # The form's ECB KCV of the key where it gives one (CMAC forms), else its Key KCV (ECB).
    want = said(form, "# ECB KCV") or said(form, "Key KCV")
    if kcv_of(key_type, key.group(1)) != want:
        fail("%s: the key formed has ECB KCV %s, the form says %s" % (name, kcv_of(key_type, key.group(1)), want))


for version in VERSIONS:
    folder = os.path.join(data, "forms-" + version)
    for case, letters in CASES:
        paths = [os.path.join(folder, case, l + ".txt") for l in letters]
        if not all(os.path.exists(p) for p in paths):
            fail("%s %s: fixture missing" % (version, case))
            continue
        check(version, case, letters, paths)
        for path in paths:
            got = run(["-receipt", path])
            if got.returncode != 0 or "MISMATCH" in got.stdout:
                fail("%s %s: receipt of %s: %d %s%s" % (version, case, path, got.returncode, got.stdout, got.stderr))
        # Lines written in by hand among the header's: ignored in every kind of form.
        with tempfile.TemporaryDirectory(prefix="keysplit-earlier-") as directory:
            copies = []
            for path in paths:
                with open(path) as f:
                    form = f.read()
                form = form.replace("# Made by:", "# Custodian: Jane Doe\n# Note: kept in safe 2\n# Made by:", 1)
                copy = os.path.join(directory, os.path.basename(path))
                with open(copy, "w") as f:
                    f.write(form)
                copies.append(copy)
            check(version, case + " with hand-written lines", letters, copies)

if failures:
    sys.exit(1)
print("forms of %s read: %d kinds" % (", ".join(VERSIONS), len(CASES)))
