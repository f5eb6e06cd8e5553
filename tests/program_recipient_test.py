"""keysplit -forms with -recipient, as a ceremony uses it: custodians' forms sealed to their
OpenPGP keys. Each sealed form opens with `gpg --decrypt` under its own custodian's GnuPG
home only; the opened forms, fed to keysplit-combine, form a key whose KCV is the one the
report printed, and piped as they are need no option (their headers say how they are
checked); each opened form passes its custodian's receipt check (-receipt); a sealed component appears in no file the run leaves and in none of its
output. Key files that cannot serve, and requests that cannot be carried out, end the run
with status 1 before anything is written.

usage: program_recipient_test.py KEYSPLIT KEYSPLIT_COMBINE KEY_DIR
(KEY_DIR as support/make_openpgp_keys.sh makes it)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from sealed_forms import open_sealed  # noqa: E402

keysplit, combine, keys = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def key_file(name):
    return os.path.join(keys, name)


def decrypt(home, path):
    """gpg --decrypt under a copy of the GnuPG home `home`; (status, text)."""
    return open_sealed(keys, home, path)


def run(args, cwd):
    """The run's result; one that does not end within a minute (waiting on a named pipe, reading
    a device without end) is killed and counts as status -1."""
    try:
        return subprocess.run([keysplit] + args, cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=60)
    except subprocess.TimeoutExpired as expired:
        return subprocess.CompletedProcess(expired.cmd, -1, expired.stdout or "", expired.stderr or "")


def files_in(directory):
    found = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            found[name] = f.read()
    return found


def component_lines(form):
    """The Part and KCV lines of a form as keysplit-combine reads them: a part that goes on
    in the lines below, at the same column, joined into one line."""
    lines, part = [], None
    for line in form.splitlines():
        if re.match(r"  [A-Z] Part: ", line):
            part = line
        elif part is not None and re.match(r" {10}[0-9A-F]", line):
            part += " " + line.strip()
        else:
            if part is not None:
                lines.append(part)
                part = None
            if re.match(r"  [A-Z] KCV : ", line):
                lines.append(line)
    if part is not None:
        lines.append(part)
    return "\n".join(lines)


# Ceremonies: the key to draw, the parts, each part's custodian home (None: a clear form)
# and key file.
CEREMONIES = [
    ("double-length DES, three custodians, A and C sealed (RSA, Curve25519), B in clear",
     ["-key-type", "DES", "-generate", "16", "-parts", "3"],
     {"A": ("rsa", "rsa.pgp"), "B": None, "C": ("cv25519", "cv25519.asc")}),
    ("AES-256, two custodians, both sealed, MACs in CBC",
     ["-key-type", "AES", "-generate", "32", "-parts", "2", "-output-range", "4", "-block-mode", "CBC",
      "-iv", "000102030405060708090A0B0C0D0E0F"],
     {"A": ("cv25519", "cv25519.asc"), "B": ("rsa", "rsa.pgp")}),
]
HOMES = ["rsa", "cv25519"]

for name, args, custodians in CEREMONIES:
    with tempfile.TemporaryDirectory(prefix="keysplit-ceremony-") as work:
        os.mkdir(os.path.join(work, "forms"))
        recipients = []
        for letter, custodian in custodians.items():
            if custodian:
                recipients += ["-recipient", letter + "=" + key_file(custodian[1])]
        done = run(args + ["-forms", "forms"] + recipients, work)
        if done.returncode != 0 or done.stderr:
            fail(f"{name}: status {done.returncode}, standard error {done.stderr!r}")
            continue
        left = files_in(os.path.join(work, "forms"))
        expected_names = sorted(l + (".txt.asc" if c else ".txt") for l, c in custodians.items())
        if sorted(left) != expected_names:
            fail(f"{name}: the run left {sorted(left)}, expected {expected_names}")
            continue
        for letter, custodian in custodians.items():
            shown = f"  {letter} Form: forms/{letter}.txt{'.asc' if custodian else ''}\n"
            if shown not in done.stdout:
                fail(f"{name}: the report does not show {shown!r}: {done.stdout!r}")

        # Every form as its custodian reads it: sealed ones opened with their own key.
        opened = {}
        for letter, custodian in custodians.items():
            if custodian is None:
                opened[letter] = left[letter + ".txt"].decode()
                continue
            path = os.path.join(work, "forms", letter + ".txt.asc")
            if not left[letter + ".txt.asc"].startswith(b"-----BEGIN PGP MESSAGE-----\n"):
                fail(f"{name}: {letter}.txt.asc is no armoured OpenPGP message")
            status, text = decrypt(custodian[0], path)
            if status != 0 or f"Component:   {letter} of" not in text:
                fail(f"{name}: {letter}.txt.asc does not open under home {custodian[0]}: status {status}")
            opened[letter] = text
            for other in HOMES:
                if other != custodian[0]:
                    status, text = decrypt(other, path)
                    if status == 0 or text:
                        fail(f"{name}: {letter}.txt.asc opens under the home {other} too")

        # The components, from the opened forms, form the key the report describes.
        part_lines = [component_lines(opened[letter]) for letter in custodians]
        combined = subprocess.run([combine, "-key-type", args[1], "-parts", str(len(custodians))],
                                  input="\n".join(part_lines) + "\n", capture_output=True, text=True)
        report_kcv = re.search(r"^Key KCV : ([0-9A-F]{6})$", done.stdout, re.M)
        combined_kcv = re.search(r"^Key KCV : ([0-9A-F]{6})$", combined.stdout, re.M)
        if combined.returncode != 0 or not report_kcv or not combined_kcv or \
                report_kcv.group(1) != combined_kcv.group(1):
            fail(f"{name}: keysplit-combine gave status {combined.returncode}, {combined.stdout!r}"
                 f" {combined.stderr!r}; the report: {done.stdout!r}")

        # The opened forms piped as they are: their headers say how to check them, so no option
        # is needed, and every check value is confirmed.
        piped = subprocess.run([combine], input="".join(opened[letter] for letter in custodians),
                               capture_output=True, text=True)
        checks = piped.stdout.splitlines()
        macs = "-output-range" in args
        # An AES key's forms give its ECB KCV too, and its KCV by CMAC then says its method.
        ecb = args[1] == "AES"
        method = " (CMAC)" if ecb else ""
        if piped.returncode != 0 or piped.stderr or \
                len(checks) != (len(custodians) + 1) * (2 if macs else 1) + (1 if ecb else 0) or \
                not all(line.endswith("  ok") for line in checks) or \
                f"Key KCV : {report_kcv.group(1) if report_kcv else '?'}{method}  ok" not in checks:
            fail(f"{name}: the opened forms piped without options: status {piped.returncode},"
                 f" {piped.stdout!r} {piped.stderr!r}")
        # Each custodian's receipt check: the form as gpg opened it, the component's own lines ok.
        receipts = b""
        for letter in custodians:
            receipt = subprocess.run([combine, "-receipt"], input=opened[letter], capture_output=True, text=True)
            receipts += receipt.stdout.encode() + receipt.stderr.encode()
            want = [l + "  ok" for l in opened[letter].splitlines() if re.match(rf"  {letter} (MAC|KCV) : ", l)]
            if receipt.returncode != 0 or receipt.stderr or receipt.stdout.splitlines() != want:
                fail(f"{name}: receipt check of {letter}: status {receipt.returncode}, {receipt.stdout!r}"
                     f" {receipt.stderr!r}, expected {want!r}")

        # A sealed component, grouped as on its form or not, is in no file left and in no output.
        everything = b"".join(left.values()) + done.stdout.encode() + done.stderr.encode() + \
            piped.stdout.encode() + piped.stderr.encode() + receipts
        for letter, custodian in custodians.items():
            if custodian is None:
                continue
            grouped = re.search(r"^  [A-C] Part: ([0-9A-F ]+)$", opened[letter], re.M)
            if not grouped:
                fail(f"{name}: no part line on the opened form {letter}")
                continue
            whole = re.search(r"Part: ([0-9A-F ]+)", component_lines(opened[letter])).group(1).replace(" ", "")
            for form in (grouped.group(1), whole):
                if form.encode() in everything:
                    fail(f"{name}: the clear component {letter} is left in a file or the output")

# Of a key's two encryption subkeys the newer is encrypted to, as gpg chooses, though it
# comes first in the key (support/make_openpgp_keys.sh made "subkeys" so).
def key_ids(message_path):
    """The key IDs a message is encrypted to, as `gpg --list-packets` reads them."""
    with tempfile.TemporaryDirectory(prefix="keysplit-packets-") as home:
        done = subprocess.run(["gpg", "--batch", "--no-tty", "--homedir", home, "--list-packets", message_path],
                              capture_output=True, text=True)
    return re.findall(r"^:pubkey enc packet: .* keyid ([0-9A-F]{16})$", done.stdout, re.M)


with tempfile.TemporaryDirectory(prefix="keysplit-subkeys-") as work:
    os.mkdir(os.path.join(work, "forms"))
    done = run(["-key-type", "AES", "-generate", "16", "-parts", "2", "-forms", "forms",
                "-recipient", "A=" + key_file("subkeys.asc")], work)
    ours = key_ids(os.path.join(work, "forms", "A.txt.asc")) if done.returncode == 0 else []
    copy = os.path.join(work, "home")
    shutil.copytree(os.path.join(keys, "subkeys"), copy)
    env = dict(os.environ, GNUPGHOME=copy)
    with open(os.path.join(work, "gpg.asc"), "w") as out:
        subprocess.run(["gpg", "--batch", "--no-tty", "--trust-model", "always", "--armor", "--encrypt",
                        "--recipient", "subkeys@keysplit.invalid"], input="form\n", stdout=out, env=env, text=True)
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env, capture_output=True)
    gpgs = key_ids(os.path.join(work, "gpg.asc"))
    if len(ours) != 1 or ours != gpgs:
        fail(f"two encryption subkeys: keysplit sealed to {ours}, gpg encrypts to {gpgs}; {done.stderr!r}")

# Files that are no key file, each made here: a named pipe, and a regular file one byte over
# the bound of 1 MiB (sparse: nothing of it needs reading).
special = tempfile.TemporaryDirectory(prefix="keysplit-special-")
fifo = os.path.join(special.name, "fifo.asc")
os.mkfifo(fifo)
large = os.path.join(special.name, "large.asc")
with open(large, "wb") as f:
    f.truncate(1024 * 1024 + 1)

# Refusals: status 1, the line given (on standard error or output), no file written. "{fpr}"
# stands for a fingerprint.
refusals = [
    ("a sign-only key", ["-recipient", "B=" + key_file("sign-only.asc")], "err",
     f"keysplit: recipient (-recipient) B={key_file('sign-only.asc')}: "
     "the key {fpr} cannot encrypt (it has no encryption subkey)\n"),
    ("an expired key", ["-recipient", "A=" + key_file("expired.asc")], "err",
     f"keysplit: recipient (-recipient) A={key_file('expired.asc')}: the key {{fpr}} has expired\n"),
    ("a revoked key", ["-recipient", "C=" + key_file("revoked.asc")], "err",
     f"keysplit: recipient (-recipient) C={key_file('revoked.asc')}: the key {{fpr}} is revoked\n"),
    ("a file that is not a key",
     ["-recipient", "A=" + key_file("rsa.pgp"), "-recipient", "B=" + key_file("not-a-key.txt")], "err",
     f"keysplit: recipient (-recipient) B={key_file('not-a-key.txt')}: holds no OpenPGP public key\n"),
    ("two keys in one file", ["-recipient", "A=" + key_file("two-keys.asc")], "err",
     f"keysplit: recipient (-recipient) A={key_file('two-keys.asc')}: holds 2 keys; give one custodian's key only\n"),
    ("a secret key", ["-recipient", "A=" + key_file("secret.asc")], "err",
     f"keysplit: recipient (-recipient) A={key_file('secret.asc')}: "
     "holds a secret key; give the custodian's public key only (gpg --export)\n"),
    ("a missing file", ["-recipient", "A=" + key_file("absent.asc")], "err",
     f"keysplit: recipient (-recipient) A={key_file('absent.asc')}: cannot read: No such file or directory\n"),
    ("one key for two forms",
     ["-recipient", "A=" + key_file("rsa.pgp"), "-recipient", "C=" + key_file("rsa.pgp")], "err",
     f"keysplit: recipient (-recipient) C={key_file('rsa.pgp')}: "
     "the key {fpr} is A's too; each form needs a custodian's key of its own\n"),
    ("the same encryption subkey under two primary keys",
     ["-recipient", "A=" + key_file("shared-one.asc"), "-recipient", "B=" + key_file("shared-two.asc")], "err",
     f"keysplit: recipient (-recipient) B={key_file('shared-two.asc')}: "
     "the encryption key {fpr} of the key {fpr} is A's too; each form needs a custodian's key of its own\n"),
    ("an RSA-1024 key", ["-recipient", "B=" + key_file("rsa1024.asc")], "err",
     f"keysplit: recipient (-recipient) B={key_file('rsa1024.asc')}: "
     "the key {fpr} is RSA of 1024 bits; RSA, DSA and ElGamal keys need 2048 bits at least\n"),
    ("an RSA-1024 encryption subkey", ["-recipient", "A=" + key_file("weak-subkey.asc")], "err",
     f"keysplit: recipient (-recipient) A={key_file('weak-subkey.asc')}: the encryption subkey {{fpr}} "
     "of the key {fpr} is RSA of 1024 bits; RSA, DSA and ElGamal keys need 2048 bits at least\n"),
    ("a version 6 key", ["-recipient", "A=" + key_file("v6.asc")], "err",
     f"keysplit: recipient (-recipient) A={key_file('v6.asc')}: "
     "holds a version 6 OpenPGP key; such keys are not supported yet\n"),
    ("a named pipe, refused without waiting for a writer", ["-recipient", "A=" + fifo], "err",
     f"keysplit: recipient (-recipient) A={fifo}: is a named pipe, not a key file\n"),
    ("a device without end", ["-recipient", "A=/dev/zero"], "err",
     "keysplit: recipient (-recipient) A=/dev/zero: is a device, not a key file\n"),
    ("a directory", ["-recipient", "A=" + keys], "err",
     f"keysplit: recipient (-recipient) A={keys}: is a directory, not a key file\n"),
    ("a file over 1 MiB", ["-recipient", "A=" + large], "err",
     f"keysplit: recipient (-recipient) A={large}: is larger than 1 MiB; a custodian's public key file is far smaller\n"),
    ("a letter beyond the parts", ["-recipient", "D=" + key_file("rsa.pgp")], "out",
     f"recipient (-recipient) D={key_file('rsa.pgp')}: no part D in 3 parts\n"),
    ("a letter beyond two parts", ["-parts", "2", "-recipient", "C=" + key_file("rsa.pgp")], "out",
     f"recipient (-recipient) C={key_file('rsa.pgp')}: no part C in 2 parts\n"),
    ("a letter beyond any part", ["-parts", "4", "-recipient", "D=" + key_file("rsa.pgp")], "out",
     f"recipient (-recipient) D={key_file('rsa.pgp')}: no part D: the parts are A, B and C at most\n"),
    ("a file name with a line feed", ["-recipient", "A=key\nfile"], "err",
     "keysplit: recipient (-recipient) \"A=key\\nfile\": cannot read: No such file or directory\n"),
    ("a letter named twice",
     ["-recipient", "A=" + key_file("rsa.pgp"), "-recipient", "A=" + key_file("cv25519.asc")], "out",
     "recipient (-recipient) A given twice\n"),
    ("no letter", ["-recipient", key_file("rsa.pgp")], "out",
     f"recipient (-recipient) \"{key_file('rsa.pgp')}\" is not a part letter and a key file, as B=custodian.asc\n"),
    ("no forms", ["-recipient", "A=" + key_file("rsa.pgp"), "-forms", ""], "out",
     "recipient (-recipient) seals forms only (-forms)\n"),
]
for name, extra, stream, line in refusals:
    with tempfile.TemporaryDirectory(prefix="keysplit-refusal-") as work:
        os.mkdir(os.path.join(work, "forms"))
        done = run(["-key-type", "DES", "-generate", "16", "-parts", "3", "-forms", "forms"] + extra, work)
        shown, other = (done.stderr, done.stdout) if stream == "err" else (done.stdout, done.stderr)
        pattern = "^" + re.escape(line).replace(re.escape("{fpr}"), "[0-9A-F]{40}") + "$"
        if done.returncode != 1 or not re.match(pattern, shown) or other:
            fail(f"{name}: status {done.returncode}, standard output {done.stdout!r}, "
                 f"standard error {done.stderr!r}; expected status 1 and {line!r}")
        if os.listdir(os.path.join(work, "forms")):
            fail(f"{name}: the run left {os.listdir(os.path.join(work, 'forms'))}")

# Standard output closed: the OpenPGP library opens files of its own (its random device), and
# none may take descriptor 1 and get the report. The run fails as any run whose report can't
# be written, and the forms go with the report.
with tempfile.TemporaryDirectory(prefix="keysplit-closed-") as work:
    os.mkdir(os.path.join(work, "forms"))
    done = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', keysplit, "-key-type", "AES", "-generate", "16",
                           "-parts", "2", "-forms", "forms", "-recipient", "A=" + key_file("cv25519.asc")],
                          cwd=work, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 1 or done.stderr != "keysplit: write error: Bad file descriptor\n":
        fail(f"closed standard output: status {done.returncode}, standard error {done.stderr!r}")
    if os.listdir(os.path.join(work, "forms")):
        fail(f"closed standard output: the run left {os.listdir(os.path.join(work, 'forms'))}")

print(f"{len(CEREMONIES)} ceremonies and {len(refusals)} refusals checked, {len(failures)} failed")
sys.exit(1 if failures else 0)
