#!/usr/bin/python3
"""keysplit-ceremony -check and -script on real parts.

Throwaway OpenPGP keys made by gpg --quick-gen-key in a GnuPG home of the test's own, a
SoftHSMv2 token initialised by softhsm2-util, an RSA wrapping key made by openssl. What the
program prints is judged against what those tools say: the fingerprints gpg lists, the KBPK's
check values computed by openssl (AES-CMAC and AES-ECB of a zero block), the SHA-256 of the
plan and of the programs computed by hashlib, the exact keysplit and keysplit-combine
commands written out here from the plan. The PDF is read back with poppler's pdftotext,
pdffonts and pdfinfo.

usage: ceremony_plan_test.py path/to/keysplit-ceremony
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

PROGRAM = os.path.abspath(sys.argv[1])
PROGRAMS_DIR = os.path.dirname(PROGRAM)
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def run(args, cwd, env=None, input_text=None):
    return subprocess.run([PROGRAM] + args, cwd=cwd, env=env, capture_output=True, text=True, input=input_text)


def tool(args, cwd=None, env=None, input_bytes=None):
    done = subprocess.run(args, cwd=cwd, env=env, capture_output=True, input=input_bytes)
    if done.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(args), done.stderr.decode(errors="replace")))
    return done.stdout


PLAN = """\
ceremony = "ZMK 2027"
mode = "practice"
date = 2027-01-14
place = "Room 4.12"
record = "ceremony.jsonl"
paper = "a4"

[[people]]
name = "Dana Adams"
role = "administrator"
[[people]]
name = "Wei Zhang 张伟"
role = "witness"
[[people]]
name = "Alice Müller"
role = "custodian"
letter = "A"
openpgp = "alice.asc"
fingerprint = "@ALICE@"
[[people]]
name = "Bob Brown"
role = "custodian"
letter = "B"
openpgp = "bob.asc"
[[people]]
name = "Carol Chen"
role = "custodian"
letter = "C"
openpgp = "carol.asc"

[key]
label = "ZMK 2027"
type = "AES"
length = 32
source = "generate"

[custody]
scheme = "shamir"
threshold = 2
forms = "ceremony"
bags = true

[load]
present = ["A", "C"]
input = "sealed-forms"
[[load.deliver]]
to = "pkcs11"
module = "/usr/lib/softhsm/libsofthsm2.so"
token = "Ceremony"
label = "ZMK 2027"
pin-file = "pin.txt"
[[load.deliver]]
to = "tr31"
header = "D0000K0AB00E0000"
kbpk = "kbpk.hex"
blocks = ["KC", "TS"]
[[load.deliver]]
to = "wrap"
service = "aws-kms"
key = "WrappingPublicKey.b64"
out = "EncryptedKeyMaterial.bin"
"""

NAMES = ["Dana Adams", "Wei Zhang 张伟", "Alice Müller", "Bob Brown", "Carol Chen"]


def line_of(text, needle, occurrence=1):
    """The 1-based line of the occurrence-th line holding `needle`."""
    seen = 0
    for number, line in enumerate(text.splitlines(), 1):
        if needle in line:
            seen += 1
            if seen == occurrence:
                return number
    raise AssertionError("no line %r" % needle)


def replaced(text, old, new, occurrence=1):
    parts = text.split(old)
    assert len(parts) > occurrence, old
    return old.join(parts[:occurrence]) + new + old.join(parts[occurrence:])


def main():
    root = tempfile.mkdtemp(prefix="ceremony-plan-")
    env = dict(os.environ)
    env["GNUPGHOME"] = os.path.join(root, "gnupg")
    env["SOFTHSM2_CONF"] = os.path.join(root, "softhsm2.conf")
    os.mkdir(env["GNUPGHOME"], 0o700)
    os.mkdir(os.path.join(root, "tokens"), 0o700)
    try:
        prepare(root, env)
        bad_plans(root, env)
        good_check(root, env)
        check_faults(root, env)
        script(root, env)
        by_hand(root, env)
    finally:
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env, capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("keysplit-ceremony -check and -script: every check passed")
    return 0


fingerprints = {}
plan_text = ""


def prepare(root, env):
    global plan_text
    plan_dir = os.path.join(root, "plan")
    os.mkdir(plan_dir)
    for who in ("alice", "bob", "carol"):
        tool(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key", who, "future-default", "default",
              "never"], env=env)
        with open(os.path.join(plan_dir, who + ".asc"), "wb") as f:
            f.write(tool(["gpg", "--export", "--armor", who], env=env))
        listing = tool(["gpg", "--with-colons", "--list-keys", who], env=env).decode()
        fingerprints[who] = next(l.split(":")[9] for l in listing.splitlines() if l.startswith("fpr:"))
    os.mkdir(os.path.join(plan_dir, "ceremony"), 0o700)
    old = os.umask(0o077)
    with open(os.path.join(plan_dir, "kbpk.hex"), "w") as f:
        f.write("00112233445566778899AABBCCDDEEFF0123456789ABCDEF0011223344556677\n")
    with open(os.path.join(plan_dir, "pin.txt"), "w") as f:
        f.write("52170406\n")
    os.umask(old)
    with open(env["SOFTHSM2_CONF"], "w") as f:
        f.write("directories.tokendir = %s\n" % os.path.join(root, "tokens"))
    tool(["softhsm2-util", "--init-token", "--free", "--label", "Ceremony", "--so-pin", "90817263", "--pin",
          "52170406"], env=env)
    # The wrapping key as AWS KMS hands it out: the public key's DER in base64.
    tool(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
          os.path.join(root, "wrapping.pem")])
    der = tool(["openssl", "pkey", "-in", os.path.join(root, "wrapping.pem"), "-pubout", "-outform", "DER"])
    import base64
    with open(os.path.join(plan_dir, "WrappingPublicKey.b64"), "w") as f:
        f.write(base64.b64encode(der).decode() + "\n")
    tool(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
          os.path.join(root, "short.pem")])
    with open(os.path.join(plan_dir, "short.pem"), "wb") as f:
        f.write(tool(["openssl", "pkey", "-in", os.path.join(root, "short.pem"), "-pubout"]))
    plan_text = PLAN.replace("@ALICE@", fingerprints["alice"])
    write(plan_dir, "plan.toml", plan_text)


def write(directory, name, text):
    with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
        f.write(text)


def bad_plans(root, env):
    """Each bad plan: one line naming the plan's line, status 1, nothing written."""
    plan_dir = os.path.join(root, "plan")
    p = plan_text
    kbpk_hex = "00112233445566778899AABBCCDDEEFF0123456789ABCDEF0011223344556677"
    # (what, plan text, the line it must name, words the message must hold, what it must not show)
    cases = [
        ("unknown key", replaced(p, 'place = "Room 4.12"\n', 'place = "Room 4.12"\ncolour = "blue"\n'),
         ("colour",), "colour", ()),
        ("unknown key of a person", replaced(p, 'name = "Bob Brown"\n', 'name = "Bob Brown"\nnickname = "Bobby"\n'),
         ("nickname",), "unknown key", ()),
        ("unknown key of a destination", replaced(p, 'blocks = ["KC", "TS"]\n', 'blocks = ["KC", "TS"]\nkcv = true\n'),
         ("kcv = true",), "unknown key", ()),
        ("wrong type", replaced(p, "threshold = 2", 'threshold = "2"'), ('threshold = "2"',), "integer", ()),
        ("a date in quotes", replaced(p, "date = 2027-01-14", 'date = "2027-01-14"'), ('date = "2027-01-14"',),
         "date", ()),
        ("a wrong type in an array", replaced(p, 'present = ["A", "C"]', 'present = ["A", 3]'),
         ('present = ["A", 3]',), "strings", ()),
        ("missing file", replaced(p, 'openpgp = "bob.asc"', 'openpgp = "robert.asc"'), ('robert.asc',),
         "robert.asc", ()),
        ("missing KBPK file", replaced(p, 'kbpk = "kbpk.hex"', 'kbpk = "kbpk-2027.hex"'), ('kbpk-2027.hex',),
         "kbpk-2027.hex", ()),
        ("custodian without a letter", replaced(p, 'letter = "B"\n', ''), ('[[people]]', 4), "letter", ()),
        ("two custodians with one letter", replaced(p, 'letter = "C"', 'letter = "B"'), ('letter = "B"', 2),
         "also Bob Brown", ()),
        ("letters with a gap", replaced(p, 'letter = "C"', 'letter = "D"'), ('letter = "D"',), "letter C", ()),
        ("K > N", replaced(p, "threshold = 2", "threshold = 4"), ("threshold = 4",), "more than the 3", ()),
        ("load names an unknown custodian", replaced(p, 'present = ["A", "C"]', 'present = ["A", "E"]'),
         ('present = ["A", "E"]',), '"E"', ()),
        ("too few present", replaced(p, 'present = ["A", "C"]', 'present = ["A"]'), ('present = ["A"]',),
         "2 custodians", ()),
        ("a PIN where its file goes", replaced(p, 'pin-file = "pin.txt"', 'pin-file = "52170406"'),
         ('pin-file = "52170406"',), "secret", ("52170406",)),
        ("a KBPK where its file goes", replaced(p, 'kbpk = "kbpk.hex"', 'kbpk = "%s"' % kbpk_hex),
         ('kbpk = "%s"' % kbpk_hex,), "secret", (kbpk_hex,)),
        ("a PIN in the plan", replaced(p, 'pin-file = "pin.txt"', 'pin-file = "pin.txt"\npin = "52170406"'),
         ('pin = "52170406"',), "pin-file", ("52170406",)),
        ("unknown mode", replaced(p, 'mode = "practice"', 'mode = "rehearsal"'), ('mode = "rehearsal"',),
         "practice", ()),
        ("not TOML", replaced(p, 'place = "Room 4.12"', 'place = "Room 4.12'), ('place = "Room 4.12',), "TOML", ()),
        ("two administrators", replaced(p, 'role = "witness"', 'role = "administrator"'),
         ('role = "administrator"', 2), "one administrator", ()),
        ("a letter for a witness", replaced(p, 'role = "witness"\n', 'role = "witness"\nletter = "D"\n'),
         ('letter = "D"',), "custodians only", ()),
        ("a fingerprint that is not one", replaced(p, fingerprints["alice"], "ABCD"), ('fingerprint = "ABCD"',),
         "fingerprint", ()),
        ("xor with a threshold", replaced(p, 'scheme = "shamir"', 'scheme = "xor"'), ("threshold = 2",), "xor", ()),
        ("a TR-31 header of another length", replaced(p, "D0000K0AB00E0000", "D0000K0AB00E000"),
         ('header = "D0000K0AB00E000"',), "16 characters", ()),
        ("a destination twice", p + '[[load.deliver]]\nto = "tr31"\nheader = "D0000K0AB00E0000"\nkbpk = "kbpk.hex"\n',
         ('to = "tr31"', 2), "tr31", ()),
    ]
    for what, text, where, words, secrets in cases:
        expected = line_of(text, *where) if len(where) == 2 else line_of(text, where[0])
        write(plan_dir, "bad.toml", text)
        for args in (["-check", "bad.toml"], ["-script", "bad.toml", "-out", "bad.pdf"], ["-script", "bad.toml"]):
            done = run(args, plan_dir, env)
            lines = done.stderr.splitlines()
            check(done.returncode == 1, "%s: %s: status %d, not 1" % (what, args[0], done.returncode))
            check(len(lines) == 1, "%s: %s: %d lines on standard error, not one: %r" % (what, args[0], len(lines),
                                                                                        done.stderr))
            check(done.stdout == "", "%s: %s: standard output %r" % (what, args[0], done.stdout[:200]))
            prefix = "keysplit-ceremony: bad.toml:%d: " % expected
            check(done.stderr.startswith(prefix) and words in done.stderr,
                  "%s: %s: wanted %r... with %r, got %r" % (what, args[0], prefix, words, done.stderr))
            for secret in secrets:
                check(secret not in done.stderr, "%s: the message shows the secret: %r" % (what, done.stderr))
        check(not os.path.exists(os.path.join(plan_dir, "bad.pdf")), "%s: a PDF was written" % what)
        check(not os.path.exists(os.path.join(plan_dir, "ceremony.jsonl")), "%s: a record was written" % what)
        check(os.listdir(os.path.join(plan_dir, "ceremony")) == [], "%s: the forms' folder was written" % what)


def openssl_kcv(key_hex):
    """The AES-CMAC and AES-ECB check values of the key, by openssl: the first 3 bytes of the
    CMAC of one zero block, and of the zero block encrypted in ECB."""
    zero = bytes(16)
    cmac = tool(["openssl", "mac", "-cipher", "AES-256-CBC", "-macopt", "hexkey:" + key_hex, "-binary", "CMAC"],
                input_bytes=zero)
    ecb = tool(["openssl", "enc", "-aes-256-ecb", "-K", key_hex, "-nopad"], input_bytes=zero)
    return cmac[:3].hex().upper(), ecb[:3].hex().upper()


def grouped(fingerprint):
    return " ".join(fingerprint[i:i + 4] for i in range(0, len(fingerprint), 4))


def good_check(root, env):
    plan_dir = os.path.join(root, "plan")
    done = run(["-check", "plan.toml"], plan_dir, env)
    check(done.returncode == 0, "-check of the good plan: status %d, %r" % (done.returncode, done.stderr))
    check(done.stderr == "", "-check of the good plan: standard error %r" % done.stderr)
    out = done.stdout
    sha = hashlib.sha256(plan_text.encode()).hexdigest()
    check(sha in out, "-check names the plan's SHA-256 " + sha)
    for name in NAMES:
        check(name in out, "-check names " + name)
    for who in ("alice", "bob", "carol"):
        check(grouped(fingerprints[who]) in out, "-check shows %s's fingerprint as gpg lists it" % who)
    cmac, ecb = openssl_kcv("00112233445566778899AABBCCDDEEFF0123456789ABCDEF0011223344556677")
    check("KCV %s (CMAC), %s (ECB)" % (cmac, ecb) in out, "-check shows the KBPK's KCVs %s %s: %s" % (cmac, ecb, out))
    check('token "Ceremony" reachable' in out, "-check reaches the token")
    check("RSA-2048" in out and "aws-kms" in out, "-check reads the wrapping key")
    check("Shamir shares, any 2 of 3" in out, "-check says what the split makes")
    check("52170406" not in out, "-check shows the PIN")
    check("00112233445566778899" not in out.upper(), "-check shows the KBPK")


def check_faults(root, env):
    """Faults -check finds in the files a good plan names: each names its line; status 1."""
    plan_dir = os.path.join(root, "plan")
    cases = []
    # Another key than the fingerprint says.
    cases.append(("a fingerprint of another key", replaced(plan_text, fingerprints["alice"], fingerprints["bob"]),
                  ('fingerprint = "%s"' % fingerprints["bob"],), "not", None))
    cases.append(("a token that is not there", replaced(plan_text, 'token = "Ceremony"', 'token = "Vault"'),
                  ('token = "Vault"',), "Vault", None))
    cases.append(("a wrapping key under 2048 bits", replaced(plan_text, 'key = "WrappingPublicKey.b64"',
                                                             'key = "short.pem"'), ('key = "short.pem"',), "2048",
                  None))
    cases.append(("the forms' folder not empty", plan_text, ('forms = "ceremony"',), "not empty",
                  lambda: write(os.path.join(plan_dir, "ceremony"), "left.txt", "x")))
    cases.append(("a PIN file others can read", plan_text, ('pin-file = "pin.txt"',), "0644",
                  lambda: os.chmod(os.path.join(plan_dir, "pin.txt"), 0o644)))
    cases.append(("a key file others can change", plan_text, ('openpgp = "carol.asc"',), "0666",
                  lambda: os.chmod(os.path.join(plan_dir, "carol.asc"), 0o666)))
    for what, text, where, words, setup in cases:
        write(plan_dir, "faulty.toml", text)
        if setup:
            setup()
        done = run(["-check", "faulty.toml"], plan_dir, env)
        expected = "keysplit-ceremony: faulty.toml:%d: " % line_of(text, where[0])
        check(done.returncode == 1, "%s: status %d, not 1" % (what, done.returncode))
        check(any(l.startswith(expected) and words in l for l in done.stderr.splitlines()),
              "%s: wanted %r with %r in %r" % (what, expected, words, done.stderr))
        check("1 fault found." in done.stdout, "%s: the summary counts one fault: %r" % (what, done.stdout[-200:]))
        # Undo what the case did.
        if os.path.exists(os.path.join(plan_dir, "ceremony", "left.txt")):
            os.unlink(os.path.join(plan_dir, "ceremony", "left.txt"))
        os.chmod(os.path.join(plan_dir, "pin.txt"), 0o600)
        os.chmod(os.path.join(plan_dir, "carol.asc"), 0o644)


def squeezed(text):
    return re.sub(r"\s+", "", text)


def pdf_text(path, *args):
    return subprocess.run(["pdftotext", "-enc", "UTF-8"] + list(args) + [path, "-"], capture_output=True,
                          check=True).stdout.decode()


def script(root, env):
    plan_dir = os.path.join(root, "plan")
    sha = hashlib.sha256(plan_text.encode()).hexdigest()
    record = ["-record", "ceremony.jsonl", "-record-plan", sha]
    # The commands the plan makes, written out from the plan by hand.
    split = ("keysplit -generate 32 -key-type AES -parts 3 -threshold 2 -scheme shamir -forms ceremony "
             "-label 'ZMK 2027' -recipient A=alice.asc -recipient B=bob.asc -recipient C=carol.asc " +
             " ".join(record))
    receipts = ["gpg --quiet --decrypt ceremony/%s.txt.asc | keysplit-combine -receipt %s" % (x, " ".join(record))
                for x in "ABC"]
    load = ("{ gpg --quiet --decrypt ceremony/A.txt.asc; gpg --quiet --decrypt ceremony/C.txt.asc; } | "
            "keysplit-combine -pkcs11-module /usr/lib/softhsm/libsofthsm2.so -pkcs11-token Ceremony "
            "-pkcs11-label 'ZMK 2027' -pkcs11-pin-file pin.txt -tr31 D0000K0AB00E0000 -kbpk-file kbpk.hex "
            "-tr31-block KC -tr31-block TS -wrap-for aws-kms -wrap-key WrappingPublicKey.b64 "
            "-wrap-out EncryptedKeyMaterial.bin " + " ".join(record))
    commands = [split] + receipts + [load, "keysplit-combine -check-record ceremony.jsonl"]

    done = run(["-script", "plan.toml"], plan_dir, env)
    check(done.returncode == 0 and done.stderr == "", "-script: status %d, %r" % (done.returncode, done.stderr))
    text = done.stdout
    lines = text.splitlines()
    for command in commands:
        check("  " + command in lines, "the script's text has the command on a line of its own: " + command)
    steps = [int(n) for n in re.findall(r"^Step (\d+): ", text, re.M)]
    check(steps == list(range(1, len(steps) + 1)) and len(steps) > 10, "steps numbered 1 to N: %r" % steps)
    for name in NAMES:
        check(name in text, "the script's text names " + name)
    check("PRACTICE" in text and "PRODUCTION" not in text, "a practice script says PRACTICE")
    for name in ("keysplit", "keysplit-combine", "keysplit-ceremony"):
        path = os.path.join(PROGRAMS_DIR, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            check(re.search(r"^%s SHA-256 +%s$" % (re.escape(name), digest), text, re.M),
                  "the cover gives %s's SHA-256 %s" % (name, digest))
    check(sha in text, "the cover gives the plan's SHA-256")

    # The PDF, read back.
    pdf = os.path.join(plan_dir, "script.pdf")
    done = run(["-script", "plan.toml", "-out", "script.pdf"], plan_dir, env)
    check(done.returncode == 0 and done.stdout == "" and done.stderr == "",
          "-script -out: status %d, %r %r" % (done.returncode, done.stdout, done.stderr))
    whole = pdf_text(pdf)
    # A command's lines on paper end in " \\" as a shell continues them.
    flat = squeezed(re.sub(r"\\\n", "\n", whole))
    for name in NAMES:
        check(squeezed(name) in flat, "the PDF names " + name)
    for number in steps:
        check("Step %d:" % number in whole, "the PDF has step %d" % number)
    for command in commands:
        check(squeezed(command) in flat, "the PDF has the command " + command)
    check("PRACTICE" in whole, "the PDF says PRACTICE")
    check(sha in flat, "the PDF gives the plan's SHA-256")
    for secret in ("52170406", "00112233445566778899AABBCCDDEEFF"):
        check(secret not in flat.upper(), "the script shows a secret of the plan's files")
        check(secret not in text.upper(), "the script's text shows a secret of the plan's files")
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    pages = int(re.search(r"^Pages: +(\d+)", info, re.M).group(1))
    check("595.276 x 841.89 pts (A4)" in info, "an A4 plan makes A4 pages: " + info)
    for page in range(1, pages + 1):
        one = pdf_text(pdf, "-f", str(page), "-l", str(page))
        check("Page %d of %d" % (page, pages) in one, "page %d says Page %d of %d" % (page, page, pages))
        check("Plan SHA-256 " + sha[:16] in one, "page %d gives the plan's SHA-256 prefix" % page)
        check("PRACTICE" in one, "page %d says PRACTICE" % page)
    fonts = subprocess.run(["pdffonts", pdf], capture_output=True, text=True, check=True).stdout.splitlines()[2:]
    check(len(fonts) >= 2, "the PDF has fonts: %r" % fonts)
    for line in fonts:
        # name, type (one or two words), encoding, then emb sub uni: the emb column is the fourth from the end.
        check(line.split()[-5] == "yes", "font embedded: " + line)
    check(any("CJK" in line for line in fonts), "a CJK font for 张伟: %r" % fonts)
    # Nothing depends on the time of rendering: the same plan a moment later, byte for byte.
    with open(pdf, "rb") as f:
        first = f.read()
    time.sleep(1.1)
    run(["-script", "plan.toml", "-out", "again.pdf"], plan_dir, env)
    with open(os.path.join(plan_dir, "again.pdf"), "rb") as f:
        check(f.read() == first, "a second rendering is the same file")
    # Letter paper and a production plan.
    image = hashlib.sha256(b"the ceremony image").hexdigest()
    production = replaced(replaced(plan_text, 'paper = "a4"', 'paper = "letter"\nimage = "%s"' % image),
                          'mode = "practice"', 'mode = "production"')
    write(plan_dir, "production.toml", production)
    done = run(["-script", "production.toml", "-out", "production.pdf"], plan_dir, env)
    check(done.returncode == 0, "-script of a production plan: %r" % done.stderr)
    info = subprocess.run(["pdfinfo", os.path.join(plan_dir, "production.pdf")], capture_output=True, text=True,
                          check=True).stdout
    check("612 x 792 pts (letter)" in info, "a letter plan makes Letter pages: " + info)
    production_text = pdf_text(os.path.join(plan_dir, "production.pdf"))
    check("PRODUCTION" in production_text and "PRACTICE" not in production_text,
          "a production script says PRODUCTION and never PRACTICE")
    # The image's SHA-256 on the cover, and a witness's step checking it before anything else.
    production_lines = run(["-script", "production.toml"], plan_dir, env).stdout
    check(re.search(r"^Ceremony image SHA-256 +%s$" % image, production_lines, re.M),
          "the cover gives the image's SHA-256")
    first_step = production_lines[production_lines.index("Step 1: "):production_lines.index("Step 2: ")]
    check(first_step.startswith("Step 1: Witness") and image in first_step and "sha256sum" in first_step,
          "step 1 is the witness's check of the image: %r" % first_step)
    # A plan of the load alone: its steps from 1, the load's command, the forms already there.
    load_only = plan_text[:plan_text.index("[key]")] + plan_text[plan_text.index("[custody]"):]
    write(plan_dir, "load.toml", load_only)
    load_text = run(["-script", "load.toml"], plan_dir, env).stdout
    check("Step 1: Administrator" in load_text and "The split" not in load_text and "The load" in load_text
          and "-pkcs11-module" in load_text and "keysplit -generate" not in load_text,
          "a plan of the load alone makes the load's steps from 1")
    done = run(["-check", "load.toml"], plan_dir, env)
    check(done.returncode == 1 and "load.toml:%d: load.present: form ceremony/A.txt.asc" %
          line_of(load_only, "present = ") in done.stderr,
          "-check of a load alone wants the forms there: %r" % done.stderr)
    # An output that cannot be written: one line, status 1, nothing left behind.
    done = run(["-script", "plan.toml", "-out", "missing/script.pdf"], plan_dir, env)
    check(done.returncode == 1 and done.stderr.startswith("keysplit-ceremony: missing/script.pdf: ")
          and len(done.stderr.splitlines()) == 1, "-out in a missing folder: %d %r" % (done.returncode, done.stderr))
    check(not [f for f in os.listdir(plan_dir) if f.startswith(".keysplit-ceremony")], "no temporary file left")


def by_hand(root, env):
    """The ceremony done by hand from the script's text: every command, as printed, run by a
    shell in the plan's folder with the programs beside keysplit-ceremony first on PATH. Each
    succeeds, and every line of the record names the plan."""
    import json
    plan_dir = os.path.join(root, "plan")
    hand = os.path.join(root, "by-hand")
    shutil.copytree(plan_dir, hand, symlinks=True)
    for leftover in ("script.pdf", "again.pdf", "production.pdf", "bad.toml", "faulty.toml", "production.toml"):
        if os.path.exists(os.path.join(hand, leftover)):
            os.unlink(os.path.join(hand, leftover))
    done = run(["-script", "plan.toml"], hand, env)
    commands = [line[2:] for line in done.stdout.splitlines()
                if line.startswith("  keysplit") or line.startswith("  gpg") or line.startswith("  { gpg")]
    # The split, three receipts, the record's head; the load, the record's head.
    check(len(commands) == 7, "seven commands on the script: %r" % commands)
    shell_env = dict(env)
    shell_env["PATH"] = PROGRAMS_DIR + os.pathsep + env["PATH"]
    outputs = []
    for command in commands:
        ran = subprocess.run(["bash", "-c", "set -o pipefail; " + command], cwd=hand, env=shell_env,
                             capture_output=True, text=True)
        outputs.append(ran.stdout)
        check(ran.returncode == 0, "by hand: %s: status %d: %s" % (command, ran.returncode, ran.stderr))
    sha = hashlib.sha256(plan_text.encode()).hexdigest()
    with open(os.path.join(hand, "ceremony.jsonl")) as f:
        lines = [json.loads(line) for line in f]
    check(len(lines) >= 10, "by hand: the record has a started and an ended line for each of five runs")
    check(all(line.get("plan") == sha for line in lines), "by hand: every record line names the plan")
    check(os.path.exists(os.path.join(hand, "EncryptedKeyMaterial.bin")), "by hand: the wrap file was written")
    check(len(outputs) == 7 and outputs[4].startswith("8 entries, every prev matches the line before")
          and outputs[6].startswith("10 entries, every prev matches the line before"),
          "by hand: the record's chain holds after each part: %r" % outputs[4::2])
    key_kcv = re.search(r"^Key KCV : ([0-9A-F]{6})", outputs[0], re.M)
    check(key_kcv and re.search(r"^Key KCV : %s \(CMAC\)  ok" % key_kcv.group(1), outputs[5], re.M)
          and re.search(r"^Key HSM : Ceremony/ZMK 2027 .* ok", outputs[5], re.M),
          "by hand: the load forms the key the split made, into the token: %r / %r" % (outputs[0], outputs[5]))


if __name__ == "__main__":
    sys.exit(main())
