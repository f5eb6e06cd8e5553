"""keysplit -threshold as a custodian team meets it: Shamir shares that Debian's gfcombine
(libgfshare-bin) forms into the key from every K of them and not from K-1, share KCVs as
pycryptodome computes them, XOR sets whose components XOR to the key, and the requests refused.

usage: threshold_program_test.py KEYSPLIT KEYSPLIT_COMBINE KEY_DIR
(KEY_DIR as support/make_openpgp_keys.sh makes it)
"""

import hashlib
import itertools
import json
import os
import pty
import select
import time
import re
import subprocess
import sys
import tempfile

from Cryptodome.Cipher import AES, DES3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from sealed_forms import open_sealed  # noqa: E402

keysplit, combine, keys = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(program, args, stdin=None, cwd=None):
    return subprocess.run([program] + args, capture_output=True, text=True, cwd=cwd,
                          input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL)


def values(report, label):
    """{"A": "hex", ...}: the values of the report's lines "  X <label>: hex"."""
    return dict(re.findall(r"^ *(\w+) " + re.escape(label) + r" ?: ([0-9A-F]+)$", report, re.M))


def ecb_kcv(hex_key):
    """The legacy KCV of an AES key by pycryptodome: a zero block encrypted, 3 bytes kept."""
    return AES.new(bytes.fromhex(hex_key), AES.MODE_ECB).encrypt(bytes(16))[:3].hex().upper()


def gfcombine(directory, shares):
    """The key gfcombine forms from {x: hex}, the share at x written to key.<x>."""
    names = []
    for x, hex_value in shares.items():
        name = os.path.join(directory, "key.%03d" % x)
        with open(name, "wb") as f:
            f.write(bytes.fromhex(hex_value))
        names.append(name)
    out = os.path.join(directory, "formed")
    subprocess.run(["gfcombine", "-o", out] + names, check=True, capture_output=True)
    with open(out, "rb") as f:
        formed = f.read().hex().upper()
    for name in names + [out]:
        os.remove(name)
    return formed


def shamir_with_gfcombine():
    key = "2B7E151628AED2A6ABF7158809CF4F3C"  # FIPS 197's AES-128 key
    done = run(keysplit, ["-threshold", "3", "-parts", "5", "-input", key, "-key-type", "AES",
                          "-kcv-method", "ecb"])
    if done.returncode != 0:
        return fail("3 of 5: status %d, %s%s" % (done.returncode, done.stdout, done.stderr))
    shares, kcvs = values(done.stdout, "Share"), values(done.stdout, "KCV")
    if sorted(shares) != list("ABCDE") or not done.stdout.startswith("\nScheme  : shamir, any 3 of 5\n"):
        return fail("3 of 5: report\n" + done.stdout)
    for letter, share in shares.items():
        if kcvs.get(letter) != ecb_kcv(share):
            fail("3 of 5: KCV of %s is %s, openssl says %s" % (letter, kcvs.get(letter), ecb_kcv(share)))
    # C(5, 3) = 10 sets of three, each checked before the shares were shown.
    if not done.stdout.endswith("Key KCV : %s\nChecked : every 3 of 5 form the key (10 sets)\n" % ecb_kcv(key)):
        fail("3 of 5: the key's KCV line\n" + done.stdout)
    with tempfile.TemporaryDirectory(prefix="keysplit-threshold-") as directory:
        for size in (3, 2):
            for letters in itertools.combinations("ABCDE", size):
                formed = gfcombine(directory, {ord(l) - ord("A") + 1: shares[l] for l in letters})
                if (formed == key) != (size == 3):
                    fail("gfcombine of %s gave %s" % ("".join(letters), formed))


def form_hint_to_gfcombine():
    """A Shamir form's own hint, followed as written: each custodian runs the form's xxd
    command and types the Share lines as the form shows them (grouped, on their lines), then
    gfcombine forms the key from the files."""
    key = "2B7E151628AED2A6ABF7158809CF4F3C"  # FIPS 197's AES-128 key
    with tempfile.TemporaryDirectory(prefix="keysplit-threshold-hint-") as directory:
        forms = os.path.join(directory, "forms")
        os.mkdir(forms, 0o700)
        done = run(keysplit, ["-threshold", "2", "-parts", "3", "-input", key, "-key-type", "AES", "-forms", forms])
        if done.returncode != 0:
            return fail("forms for the hint: status %d, %s" % (done.returncode, done.stderr))
        for letter, x in (("A", 1), ("C", 3)):
            form = open(os.path.join(forms, letter + ".txt")).read()
            command = re.findall(r"^#   (xxd -r -p > NAME\.\d{3})$", form, re.M)
            typed = re.search(r"^  %s Share: ((?:[0-9A-F ]+\n)(?: {11}[0-9A-F ]+\n)*)" % letter, form, re.M)
            if command != ["xxd -r -p > NAME.%03d" % x] or not typed or "gfcombine -o KEY NAME.*" not in form:
                return fail("%s's form: no xxd hint for x = %d\n%s" % (letter, x, form))
            subprocess.run(["sh", "-c", command[0].replace("NAME", "key")], input=typed.group(1).encode(),
                           cwd=directory, check=True)
        subprocess.run(["sh", "-c", "gfcombine -o KEY key.*"], cwd=directory, check=True, capture_output=True)
        formed = open(os.path.join(directory, "KEY"), "rb").read().hex().upper()
        if formed != key:
            fail("the forms' xxd and gfcombine hint formed %s" % formed)


def xor_sets():
    # (K, N, key type, key, arguments): every component's KCV by openssl, their XOR the key,
    # each held by the custodians outside its group of K-1.
    cases = [
        (2, 3, "AES", "8A8349794C9EE9A4C2927098F249FED6", ["-kcv-method", "ECB"],
         {"1": "B, C", "2": "A, C", "3": "A, B"}),
        (3, 4, "AES", "2B7E151628AED2A6ABF7158809CF4F3C", ["-kcv-method", "ECB"],
         {"1": "C, D", "2": "B, D", "3": "B, C", "4": "A, D", "5": "A, C", "6": "A, B"}),
    ]
    for k, n, key_type, key, extra, holders in cases:
        done = run(keysplit, ["-threshold", str(k), "-parts", str(n), "-scheme", "xor", "-input", key,
                              "-key-type", key_type] + extra)
        name = "xor %d of %d" % (k, n)
        if done.returncode != 0:
            fail("%s: status %d, %s%s" % (name, done.returncode, done.stdout, done.stderr))
            continue
        parts, kcvs = values(done.stdout, "Part"), values(done.stdout, "KCV")
        held = dict(re.findall(r"^ *(\d+) Held: (.*)$", done.stdout, re.M))
        if held != holders:
            fail("%s: holders %s" % (name, held))
        total = 0
        for number, part in parts.items():
            total ^= int(part, 16)
            if kcvs.get(number) != ecb_kcv(part):
                fail("%s: KCV of component %s" % (name, number))
        if "%032X" % total != key:
            fail("%s: the components XOR to %032X" % (name, total))


def refused():
    # (arguments, status, standard output): each refused before a key is read.
    key = ["-input", "0123456789ABCDEFFEDCBA9876543210", "-key-type", "DES"]
    cases = [
        (["-threshold", "2", "-parts", "3", "-output-range", "4"] + key, 1,
         "MAC options (-block-mode, -iv, -output-range, -zero-secret) do not go with -threshold: every share is "
         "checked by its KCV\n"),
        (["-threshold", "4", "-parts", "3"] + key, 1,
         "threshold (-threshold): the threshold (4) exceeds the number of custodians (3)\n"),
        (["-threshold", "1", "-parts", "3"] + key, 1, "threshold (-threshold): the threshold must be 2 to 9, not 1\n"),
        (["-threshold", "3", "-parts", "10"] + key, 1,
         "threshold custody is for 2 to 9 custodians (-parts), not 10\n"),
        (["-threshold", "2", "-parts", "7", "-scheme", "xor"] + key, 1,
         "threshold (-threshold): XOR sets are for at most 6 custodians, not 7\n"),
        (["-threshold", "2", "-parts", "3", "-scheme", "ssss"] + key, 1,
         "scheme (-scheme) not supported (should be shamir or xor)\n"),
        (["-scheme", "xor", "-output-range", "4"] + key, 1, "scheme (-scheme) is for threshold custody (-threshold)\n"),
        (["-threshold", "2", "-parts", "3", "-parity", "odd"] + key, 1,
         "odd parity (-parity) is for XOR components: Shamir shares are not keys\n"),
        (["-threshold", "2", "-parts", "3", "-input", "00112233445566778899AABBCCDDEE", "-key-type", "AES"], 1,
         "threshold split failed: the key is 15 bytes; an AES key is 16, 24 or 32 bytes\n"),
    ]
    for args, status, stdout in cases:
        done = run(keysplit, args)
        if (done.returncode, done.stdout, done.stderr) != (status, stdout, ""):
            fail("%s: status %d, stdout %r, stderr %r" % (" ".join(args), done.returncode, done.stdout, done.stderr))


# gfsplit's shares of psec's double-length DES key (-n 2 -m 255), at x = 1, 2, 3: custodians A,
# B and C. (The library's test has more of them.)
GFSPLIT_DES = "0123456789ABCDEFFEDCBA9876543210"
GFSPLIT_SHARES = {"A": "EC5A7352DB3C29532A0E8DC26C830D99", "B": "C6D1290D2D98188A4B65D42C42E74C1F",
                  "C": "2BA81F387F0FFC369FB7E37658307396"}


def key_of(stdout):
    found = re.search(r"^Key     : ([0-9A-F]+)$", stdout, re.M)
    return found.group(1) if found else None


def combine_share_lines():
    # gfsplit's shares, typed as keysplit's share lines, form their key.
    for letters in itertools.combinations("ABC", 2):
        lines = "Scheme  : shamir, any 2 of 3\n" + "".join(
            "  %s Share: %s\n" % (l, GFSPLIT_SHARES[l]) for l in letters)
        done = run(combine, ["-key-type", "DES", "-print-key"], stdin=lines)
        if done.returncode != 0 or key_of(done.stdout) != GFSPLIT_DES:
            fail("gfsplit shares %s: status %d\n%s%s" % ("".join(letters), done.returncode, done.stdout, done.stderr))

    # keysplit's report: every 3 of 5 form the key; 2 are refused, saying how many more.
    key = "8A8349794C9EE9A4C2927098F249FED6"
    report = run(keysplit, ["-threshold", "3", "-parts", "5", "-input", key, "-key-type", "AES"]).stdout
    for size in (3, 2):
        for letters in itertools.combinations("ABCDE", size):
            kept = "".join(l for l in report.splitlines(True)
                           if not re.match(r"^  [A-E] ", l) or l[2] in letters)
            done = run(combine, ["-key-type", "AES", "-print-key"], stdin=kept)
            if size == 3 and (done.returncode != 0 or key_of(done.stdout) != key):
                fail("3 of 5, %s: status %d\n%s%s" % ("".join(letters), done.returncode, done.stdout, done.stderr))
            want = "keysplit-combine: 3 shares form the key; 2 given (%s): 1 more needed\n" % ", ".join(letters)
            if size == 2 and (done.returncode != 1 or done.stderr != want):
                fail("2 of 5, %s: status %d, %r" % ("".join(letters), done.returncode, done.stderr))

    # A share tampered with among K+1 is named, its KCV line tampered with alike or not.
    tampered = re.sub(r"^(  D Share: )(.)", lambda m: m.group(1) + ("1" if m.group(2) != "1" else "2"), report,
                      flags=re.M)
    for name, text in (("share", tampered), ("share and KCV", re.sub(r"^  D KCV : .*\n", "", tampered, flags=re.M))):
        kept = "".join(l for l in text.splitlines(True) if not re.match(r"^  [E] ", l))
        done = run(combine, ["-key-type", "AES", "-print-key"], stdin=kept)
        if (done.returncode, done.stderr) != (1, "keysplit-combine: check values do not match: D; the key is not printed\n") or \
                "  D Share: does not agree with the key of A, B and C\n" not in done.stdout or key_of(done.stdout):
            fail("tampered %s: status %d\n%s%s" % (name, done.returncode, done.stdout, done.stderr))


def odd_parity(hex_value):
    return all(bin(b).count("1") % 2 == 1 for b in bytes.fromhex(hex_value))


def xor_forms():
    # (K, N, key type, key): every K custodians' forms form the key; every K-1 lack the
    # component of their own group, named with its holders. DES components have odd parity
    # on forms.
    cases = [(2, 3, "DES", "0123456789ABCDEFFEDCBA9876543210"), (3, 4, "AES", "2B7E151628AED2A6ABF7158809CF4F3C")]
    for k, n, key_type, key in cases:
        with tempfile.TemporaryDirectory(prefix="keysplit-threshold-") as directory:
            done = run(keysplit, ["-threshold", str(k), "-parts", str(n), "-scheme", "xor", "-input", key,
                                  "-key-type", key_type, "-forms", directory])
            name = "xor forms %d of %d" % (k, n)
            if done.returncode != 0:
                fail("%s: %s%s" % (name, done.stdout, done.stderr))
                continue
            letters = "ABCDEF"[:n]
            held = dict(re.findall(r"^ *(\d+) Held: (.*)$", done.stdout, re.M))
            for letter in letters:
                with open(os.path.join(directory, letter + ".txt")) as f:
                    form = f.read()
                for part in re.findall(r"^ *\d+ Part: (.*)$", form, re.M):
                    if key_type == "DES" and not odd_parity(part.replace(" ", "")):
                        fail("%s: a component of %s without odd parity" % (name, letter))
            for size in (k, k - 1):
                for subset in itertools.combinations(letters, size):
                    forms = [os.path.join(directory, l + ".txt") for l in subset]
                    got = run(combine, ["-print-key"] + forms)
                    if size == k and (got.returncode != 0 or key_of(got.stdout) != key):
                        fail("%s, %s: %s%s" % (name, "".join(subset), got.stdout, got.stderr))
                    if size == k - 1:
                        # The component of this group of K-1 is held by everybody else.
                        others = ", ".join(l for l in letters if l not in subset)
                        number = [c for c, h in held.items() if h == others][0]
                        holders = [l for l in letters if l not in subset]
                        said = " and ".join([", ".join(holders[:-1]), holders[-1]]) if len(holders) > 1 else holders[0]
                        want = "keysplit-combine: component %s is held by %s; %s\n" % (
                            number, said, "neither form was given" if len(holders) == 2 else "none of their forms was given")
                        if (got.returncode, got.stderr) != (1, want):
                            fail("%s, %s: %r, want %r" % (name, "".join(subset), got.stderr, want))
            # A copy tampered with on one form: both holders named.
            if (k, n) == (2, 3):
                path = os.path.join(directory, "C.txt")
                with open(path) as f:
                    form = f.read()
                # C holds 1 and 2; B holds 1 too. A digit of C's copy of 1 changed, its KCV line dropped.
                form = re.sub(r"^(  1 Part: )(.)", lambda m: m.group(1) + ("1" if m.group(2) != "1" else "2"), form,
                              flags=re.M)
                form = re.sub(r"^  1 KCV : .*\n", "", form, flags=re.M)
                with open(path, "w") as f:
                    f.write(form)
                got = run(combine, [os.path.join(directory, "B.txt"), path])
                if (got.returncode, got.stderr) != (1, "keysplit-combine: component 1: the copies of B and C differ\n"):
                    fail("%s, a copy tampered with: %r" % (name, got.stderr))


# gfsplit's shares of 16 zero bytes (-n 2 -m 255), at x = 1 and 3.
ZERO_SHARES = {"A": "3ED858368BDCB3EE23F1931DCBBC00B9", "C": "4275E85A8079C82F650EA82740D900D6"}


def zero_and_cancelling_keys():
    # What keysplit-combine refuses of ordinary components it refuses of threshold shares,
    # with the same messages: typed as share lines, and on forms a custodian changed (their
    # KCV lines dropped, as a forger would). No key is printed and no key block made.
    zero = "keysplit-combine: the formed key is all zero; an HSM refuses it\n"
    cases = [
        ("zero key, share lines", ["-key-type", "AES"],
         "Scheme  : shamir, any 2 of 3\n" + "".join("  %s Share: %s\n" % kv for kv in ZERO_SHARES.items()), zero),
        ("cancelling components, share lines", ["-key-type", "DES"],
         "Scheme  : xor, any 2 of 3\n  1 Part: 0123456789ABCDEF\n  2 Part: 0022446688AACCEE\n"
         "  3 Part: FEDCBA9876543210\n", "keysplit-combine: components 1 and 2 are equal\n"),
        ("components XOR to zero, share lines", ["-key-type", "DES"],
         "Scheme  : xor, any 2 of 3\n  1 Part: 0123456789ABCDEF\n  2 Part: FEDCBA9876543210\n"
         "  3 Part: FFFFFFFFFFFFFFFF\n", zero),
    ]
    for name, args, lines, want in cases:
        done = run(combine, args + ["-print-key"], stdin=lines)
        if (done.returncode, done.stderr) != (1, want) or key_of(done.stdout):
            fail("%s: status %d\n%s%s" % (name, done.returncode, done.stdout, done.stderr))

    with tempfile.TemporaryDirectory(prefix="keysplit-threshold-") as directory:
        for scheme in ("shamir", "xor"):
            forms = os.path.join(directory, scheme)
            os.mkdir(forms, 0o700)
            done = run(keysplit, ["-threshold", "2", "-parts", "3", "-scheme", scheme, "-input",
                                  "2B7E151628AED2A6ABF7158809CF4F3C", "-key-type", "AES", "-forms", forms])
            if done.returncode != 0:
                fail("%s forms: %s%s" % (scheme, done.stdout, done.stderr))
                continue
            paths = [os.path.join(forms, l + ".txt") for l in "AC"]
            for path, letter in zip(paths, "AC"):
                with open(path) as f:
                    form = f.read()
                form = re.sub(r"^.*KCV *:.*\n", "", form, flags=re.M)
                if scheme == "shamir":
                    form = re.sub(r"^(  %s Share: ).*$" % letter,
                                  lambda m: m.group(1) + " ".join(re.findall("....", ZERO_SHARES[letter])), form,
                                  flags=re.M)
                else:  # A holds 2 and 3, C holds 1 and 2: component 2 made a copy of 1
                    one = re.search(r"^  1 Part: (.*)$", open(paths[1]).read(), re.M).group(1)
                    form = re.sub(r"^(  2 Part: ).*$", lambda m: m.group(1) + one, form, flags=re.M)
                with open(path, "w") as f:
                    f.write(form)
            want = zero if scheme == "shamir" else "keysplit-combine: components 1 and 2 are equal\n"
            got = run(combine, ["-print-key"] + paths)
            if (got.returncode, got.stderr) != (1, want) or key_of(got.stdout):
                fail("%s forms changed: status %d\n%s%s" % (scheme, got.returncode, got.stdout, got.stderr))


def gf_multiply(a, b):
    """GF(2^8) modulo x^8+x^4+x^3+x^2+1 (0x11d), gfsplit's field, bit by bit."""
    product = 0
    for _ in range(8):
        if b & 1:
            product ^= a
        a = ((a << 1) ^ 0x11d) if a & 0x80 else a << 1
        b >>= 1
    return product


def gf_inverse(a):
    return next(b for b in range(1, 256) if gf_multiply(a, b) == 1)


def form_value(form, label):
    return re.search(r"^%s: (.*)$" % re.escape(label), form, re.M).group(1).replace(" ", "")


def forged_des_shares():
    # A custodian changes a DES share so that the key formed differs in a parity bit alone:
    # share A of the pair A, C XORed with 1/λ_A, λ_A = 3/(1^3) the Lagrange weight of x = 1 at
    # 0. Its KCV no longer matches (every bit counts: SHA-256 of the share's bytes, as
    # hashlib computes it), and with the KCV line dropped too the key's parity, which the forms
    # say is odd, refuses it.
    key = "0123456789ABCDEFFEDCBA9876543210"
    delta = gf_inverse(gf_multiply(3, gf_inverse(1 ^ 3)))
    with tempfile.TemporaryDirectory(prefix="keysplit-threshold-") as directory:
        forms = os.path.join(directory, "forms")
        os.mkdir(forms, 0o700)
        done = run(keysplit, ["-threshold", "2", "-parts", "3", "-input", key, "-key-type", "DES", "-forms", forms])
        if done.returncode != 0:
            return fail("DES share forms: %s%s" % (done.stdout, done.stderr))
        a, c = os.path.join(forms, "A.txt"), os.path.join(forms, "C.txt")
        with open(a) as f:
            form = f.read()
        share = form_value(form, "  A Share")
        if "# Parity:      odd\n# KCV method:  ECB\n# Share KCV:   SHA-256\n" not in form or \
                form_value(form, "  A KCV ") != hashlib.sha256(bytes.fromhex(share)).hexdigest()[:6].upper():
            return fail("DES share form A:\n" + form)
        forged = "%02X" % (int(share[:2], 16) ^ delta) + share[2:]
        forged_form = form.replace(" ".join(re.findall("....", share)), " ".join(re.findall("....", forged)))
        with open(a, "w") as f:
            f.write(forged_form)
        got = run(combine, ["-receipt", a])
        if got.returncode == 0 or "MISMATCH" not in got.stdout:
            fail("receipt of a forged DES share: %d %s%s" % (got.returncode, got.stdout, got.stderr))
        got = run(combine, ["-print-key", a, c])
        if got.returncode == 0 or "  A KCV : " not in got.stdout or "MISMATCH" not in got.stdout or key_of(got.stdout):
            fail("a forged DES share: %d %s%s" % (got.returncode, got.stdout, got.stderr))
        with open(a, "w") as f:
            f.write(re.sub(r"^  A KCV : .*\n", "", forged_form, flags=re.M))
        got = run(combine, ["-print-key", a, c])
        want = "keysplit-combine: the formed key: byte 1 does not have odd parity, but the forms say odd\n"
        if (got.returncode, got.stderr) != (1, want) or key_of(got.stdout):
            fail("a forged DES share, its KCV line dropped: %d %s%s" % (got.returncode, got.stdout, got.stderr))

        # XOR components on forms that say odd parity: a parity bit changed is refused.
        xor = os.path.join(directory, "xor")
        os.mkdir(xor, 0o700)
        done = run(keysplit, ["-threshold", "2", "-parts", "3", "-scheme", "xor", "-input", key, "-key-type", "DES",
                              "-forms", xor])
        path = os.path.join(xor, "A.txt")  # A holds 2 and 3; of A and B, only A holds 2
        with open(path) as f:
            form = f.read()
        form = re.sub(r"^(  2 Part: )(..)", lambda m: m.group(1) + "%02X" % (int(m.group(2), 16) ^ 1), form,
                      flags=re.M)
        with open(path, "w") as f:
            f.write(re.sub(r"^  2 KCV : .*\n", "", form, flags=re.M))
        got = run(combine, ["-print-key", path, os.path.join(xor, "B.txt")])
        want = "keysplit-combine: component 2: byte 1 does not have odd parity\n"
        if (got.returncode, got.stderr) != (1, want) or key_of(got.stdout):
            fail("an XOR component's parity bit changed: %d %s%s" % (got.returncode, got.stdout, got.stderr))


def sealed_forms_and_record():
    # Shamir forms, B's sealed to the RSA custodian's key; A's clear form and B's, opened
    # with gpg, form the key; both runs record the scheme, K, N and who formed the key.
    key = "0123456789ABCDEFFEDCBA9876543210"
    with tempfile.TemporaryDirectory(prefix="keysplit-threshold-") as directory:
        record = os.path.join(directory, "ceremony.jsonl")
        forms = os.path.join(directory, "forms")
        os.mkdir(forms)
        done = run(keysplit, ["-threshold", "2", "-parts", "3", "-input", key, "-key-type", "DES", "-forms", forms,
                              "-recipient", "B=" + os.path.join(keys, "rsa.pgp"), "-record", record])
        if done.returncode != 0 or sorted(os.listdir(forms)) != ["A.txt", "B.txt.asc", "C.txt"]:
            return fail("sealed threshold forms: %s%s %s" % (done.stdout, done.stderr, os.listdir(forms)))
        status, clear = open_sealed(keys, "rsa", os.path.join(forms, "B.txt.asc"))
        if status != 0 or "# Custodian:   B, share x = 2\n" not in clear or \
                "# Any 2 of the custodians A, B, C form the key;\n# this is B's share." not in clear:
            return fail("sealed form B opened: status %d\n%s" % (status, clear))
        opened = os.path.join(directory, "B.txt")
        with open(opened, "w") as f:
            f.write(clear)
        got = run(combine, ["-print-key", "-record", record, opened, os.path.join(forms, "C.txt")])
        if got.returncode != 0 or key_of(got.stdout) != key:
            fail("sealed threshold forms: combine %s%s" % (got.stdout, got.stderr))
        # A custodian's receipt check of a share form; a key block as the destination.
        got = run(combine, ["-receipt", os.path.join(forms, "C.txt")])
        if got.returncode != 0 or not re.fullmatch(r"  C KCV : [0-9A-F]{6}  ok\n", got.stdout):
            fail("receipt of a share form: %d %s%s" % (got.returncode, got.stdout, got.stderr))
        kbpk = os.path.join(directory, "kbpk")
        with os.fdopen(os.open(kbpk, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("DD7515F2BFC17F85CE48F3CA25CB21F6\n")
        got = run(combine, ["-tr31", "B0000K0TB00E0000", "-kbpk-file", kbpk, os.path.join(forms, "A.txt"), opened])
        if got.returncode != 0 or not re.search(r"^Key TR31: B[0-9]{4}K0TB00E0000[0-9A-F]+$", got.stdout, re.M):
            fail("a key block of the key formed from shares: %d %s%s" % (got.returncode, got.stdout, got.stderr))
        with open(record) as f:
            entries = [json.loads(line) for line in f]
        # Each run's ending (its started line says nothing of the key): keysplit's, then
        # keysplit-combine's.
        want = [{"scheme": "shamir", "k": 2, "n": 3, "checked_sets": 3},
                {"scheme": "shamir", "k": 2, "n": 3, "formed_by": "BC"}]
        entries = [e for e in entries if e.get("event") != "started"][:2]
        if [e.get("threshold") for e in entries] != want:
            fail("record: %s" % [e.get("threshold") for e in entries])


def at_terminal(argv, script):
    """Runs argv on a pseudo-terminal; for each (prompt, answer) of `script` waits for the
    prompt and types the answer. Returns (status, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    seen, at = b"", 0  # `at`: where the next prompt is looked for
    try:
        for prompt, answer in script:
            deadline = time.monotonic() + 20
            while prompt.encode() not in seen[at:]:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    raise TimeoutError("waited for %r; the terminal shows:\n%s" % (prompt, seen.decode()))
                seen += os.read(fd, 4096)
            at = seen.index(prompt.encode(), at) + len(prompt)
            os.write(fd, answer.encode() + b"\r")
        deadline = time.monotonic() + 20
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                os.kill(pid, 9)
                break
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    except (TimeoutError, OSError) as e:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return -1, str(e)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), seen.decode(errors="replace").replace("\r\n", "\n")


def des_kcv(hex_key):
    """The ECB KCV of a DES key by pycryptodome."""
    return DES3.new(DES3.adjust_key_parity(bytes.fromhex(hex_key)), DES3.MODE_ECB).encrypt(bytes(8))[:3].hex().upper()


def shares_at_terminal():
    # gfsplit's shares C and A typed with -threshold 2 -parts 3; C first mistyped, its KCV
    # then not the form's, entered again. The key's KCV is psec's 08D7B4.
    wrong = "1" + GFSPLIT_SHARES["C"][1:] if GFSPLIT_SHARES["C"][0] != "1" else "2" + GFSPLIT_SHARES["C"][1:]
    status, shown = at_terminal(
        [combine, "-threshold", "2", "-parts", "3", "-key-type", "DES", "-print-key"],
        [("Whose share is it (A to C): ", "c"),
         ("Enter share C: ", wrong),
         ("Expected KCV of share C (Enter to skip): ", des_kcv(GFSPLIT_SHARES["C"])),
         ("Enter share C again? [y/N]: ", "y"),
         ("Enter share C: ", GFSPLIT_SHARES["C"]),
         ("Expected KCV of share C (Enter to skip): ", des_kcv(GFSPLIT_SHARES["C"])),
         ("Whose share is it (A to C): ", "C"),
         ("Whose share is it (A to C): ", "A"),
         ("Enter share A: ", GFSPLIT_SHARES["A"]),
         ("Expected KCV of share A (Enter to skip): ", ""),
         ("Expected KCV of the key (Enter to skip): ", "08D7B4")])
    wants = ["The KCV of share C does not match the form.", "share C is in already; enter it again",
             "  C KCV : %s  ok" % des_kcv(GFSPLIT_SHARES["C"]), "Formed  : by C and A", "Key KCV : 08D7B4  ok",
             "Key     : " + GFSPLIT_DES]
    missing = [w for w in wants if w not in shown]
    if status != 0 or missing or GFSPLIT_SHARES["A"] in shown or wrong in shown:
        fail("shares at a terminal: status %d, missing %s\n%s" % (status, missing, shown))


shamir_with_gfcombine()
form_hint_to_gfcombine()
xor_sets()
shares_at_terminal()
refused()
combine_share_lines()
xor_forms()
zero_and_cancelling_keys()
forged_des_shares()
sealed_forms_and_record()
if failures:
    sys.exit(1)
print("threshold custody: gfcombine forms the shares, every K of them; XOR sets; refusals")
