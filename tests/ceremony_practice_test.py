"""A practice ceremony conducted end to end by keysplit-ceremony -run, unattended, on real
parts: three custodians with throwaway gpg keys, an AES-256 key drawn and split into 2-of-3
Shamir forms sealed to their keys, each form's receipt checked and its bag number typed
twice; then the load by custodians A and C into a SoftHSMv2 token, a TR-31 key block and an
aws-kms import file. The load is first stopped at a bag number that is not the one recorded
at the split and taken up again with -from. The answers are given one per line on standard
input, each prompt answered as it comes.

What the run made is checked by tools that share no code with the programs: the forms opened
with gpg and the key formed from the two shares by gfcombine (Debian's libgfshare-bin); the
token's key read with python3-pykcs11 (its KCV, a zero block the token encrypts, against
pycryptodome's); the TR-31 block opened with pycryptodome as the format describes it; the
aws-kms file opened with `openssl pkeyutl` (RSAES-OAEP with SHA-256). The record is read with
Python's json and hashlib: its chain, the plan's SHA-256 on every line, the step lines.

The minutes, as text and as a PDF read back with pdftotext, hold every name (one in CJK),
every step, every command that ran, the bag numbers, the exception of the stopped run and the
record's head as `keysplit-combine -check-record` prints it; PRACTICE is on every page;
pdffonts shows every font embedded. The minutes of a record whose chain was broken, and of
a record that belongs to another plan, say so at the top and end with status 1. No key
material (the key, a share, the KBPK, the PIN) is in the script, the minutes or the record.

usage: ceremony_practice_test.py path/to/keysplit-ceremony [PNG]
(keysplit and keysplit-combine beside it; PNG: where to leave page 1 of the minutes,
rendered with pdftoppm, to look at)
"""

import hashlib
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

from Cryptodome.Cipher import AES
from Cryptodome.Hash import CMAC

ceremony = os.path.abspath(sys.argv[1])
combine = os.path.join(os.path.dirname(ceremony), "keysplit-combine")
png_out = sys.argv[2] if len(sys.argv) > 2 else None
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
# The token's PIN: letters that no hexadecimal text, name or word of the documents holds.
PIN = "".join("ghjkmnpqrstvwxyz"[b % 16] for b in os.urandom(12))
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def sh(command, **kwargs):
    return subprocess.run(command, shell=True, check=True, capture_output=True, text=True, **kwargs).stdout


def private(path, content):
    with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(content)


def conduct(args, answer, cwd):
    """Runs keysplit-ceremony with `args`, its standard input a pipe: each time its output
    ends with a question (": "), `answer(prompt)` gives the line to type. Returns (status,
    stdout, stderr)."""
    process = subprocess.Popen([ceremony] + args, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = b"", b""
    streams = {process.stdout.fileno(): "out", process.stderr.fileno(): "err"}
    deadline = time.time() + 240
    while streams and time.time() < deadline:
        ready, _, _ = select.select(list(streams), [], [], 0.5)
        for fd in ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                del streams[fd]
                continue
            if streams[fd] == "out":
                out += chunk
            else:
                err += chunk
        if not ready and out.endswith(b": ") and process.poll() is None:
            prompt = out.decode("utf-8", "replace").rsplit("\n", 1)[-1]
            reply = answer(prompt)
            if reply is None:
                process.stdin.close()
            else:
                process.stdin.write(reply.encode() + b"\n")
                process.stdin.flush()
    if streams:
        process.kill()
        fail(f"{args}: no end within the time")
    process.wait()
    return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def answers(new_bags, shown_bags=None):
    """An answerer that confirms everything and types bag numbers, each twice: from
    `new_bags` (letter: number) for a form put into a bag, from `shown_bags` for the number
    on a bag shown before it is opened."""
    def answer(prompt):
        if prompt.endswith("(yes/no): "):
            return "yes"
        found = re.search(r"bag number of form ([A-I])(?: again)?: $", prompt)
        if found:
            return new_bags[found.group(1)]
        found = re.search(r"\(custodian ([A-I])\), the number on your bag(?: again)?: $", prompt)
        if found and shown_bags:
            return shown_bags[found.group(1)]
        fail(f"a question the test does not know: {prompt!r}")
        return None
    return answer


def optional_blocks_end(block):
    at = 16
    for _ in range(int(block[12:14])):
        length = int(block[at + 2:at + 4], 16)
        at += length
    return at


def tr31_unwrap(block, kbpk):
    """A version D key block opened as the format describes it (key derivation by CMAC,
    CBC under the derived key with the MAC as IV, the MAC checked); written after
    tests/key_block_unwrap_test.py."""
    end = optional_blocks_end(block)
    header = block[:end]
    algorithm = {16: 2, 24: 3, 32: 4}[len(kbpk)]

    def derive(usage):
        out, counter = b"", 1
        while len(out) < len(kbpk):
            data = bytes([counter, 0, usage, 0]) + algorithm.to_bytes(2, "big") + (8 * len(kbpk)).to_bytes(2, "big")
            out += CMAC.new(kbpk, data, ciphermod=AES).digest()
            counter += 1
        return out[:len(kbpk)]

    mac = bytes.fromhex(block[-32:])
    clear = AES.new(derive(0), AES.MODE_CBC, iv=mac).decrypt(bytes.fromhex(block[end:-32]))
    CMAC.new(derive(1), header.encode("ascii") + clear, ciphermod=AES).verify(mac)
    bits = int.from_bytes(clear[:2], "big")
    return clear[2:2 + bits // 8]


def token_kcv(label):
    """The token's own KCV of the key `label` (a zero block it encrypts), read by pykcs11 in
    a process of its own."""
    reader = f"""
import PyKCS11 as P
lib = P.PyKCS11Lib(); lib.load({MODULE!r})
slot = [s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == "Ceremony"][0]
session = lib.openSession(slot, P.CKF_SERIAL_SESSION | P.CKF_RW_SESSION); session.login({PIN!r})
found = session.findObjects([(P.CKA_LABEL, {label!r})])
print(len(found), bytes(session.encrypt(found[0], bytes(16), P.Mechanism(P.CKM_AES_ECB))[:3]).hex().upper() if found else "")
"""
    return subprocess.run([sys.executable, "-c", reader], capture_output=True, text=True).stdout.split()


def pdf_text(path, *options):
    """The text of a PDF in the order it was drawn (-raw: a hyphen at the end of a line, as in
    "-pkcs11-pin-file pin.txt -" before "tr31", stays)."""
    return subprocess.run(["pdftotext", "-raw", *options, path, "-"], capture_output=True, text=True).stdout


def squeezed(text):
    return re.sub(r"\s+", "", text)


work = tempfile.mkdtemp(prefix="keysplit-ceremony-practice-")
os.chmod(work, 0o700)
gnupg = os.path.join(work, "gnupg")
os.mkdir(gnupg, 0o700)
env = dict(os.environ, GNUPGHOME=gnupg, SOFTHSM2_CONF=os.path.join(work, "softhsm2.conf"))
os.environ.update(env)
try:
    # The custodians' throwaway keys, in one GnuPG home that opens every form (the feeder's
    # gpg --decrypt finds it through GNUPGHOME).
    custodians = [("A", "Alice Müller", "alice"), ("B", "Bongani Dlamini", "bongani"), ("C", "Chandra Rao", "chandra")]
    fingerprints = {}
    for letter, name, file in custodians:
        sh(f"gpg --batch --quiet --passphrase '' --quick-gen-key '{file} <{file}@ceremony.invalid>' ed25519 cert never")
        colons = sh(f"gpg --batch --with-colons --list-keys {file}@ceremony.invalid")
        fingerprint = next(line.split(":")[9] for line in colons.splitlines() if line.startswith("fpr:"))
        sh(f"gpg --batch --quiet --passphrase '' --quick-add-key {fingerprint} cv25519 encr never")
        sh(f"gpg --batch --armor --export {fingerprint} > {work}/{file}.asc")
        fingerprints[letter] = fingerprint
    os.mkdir(os.path.join(work, "tokens"))
    with open(env["SOFTHSM2_CONF"], "w") as f:
        f.write(f"directories.tokendir = {work}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")
    sh(f"softhsm2-util --init-token --free --label Ceremony --so-pin 87654321 --pin {PIN}")
    private(os.path.join(work, "pin.txt"), PIN + "\n")
    kbpk = os.urandom(32)
    private(os.path.join(work, "kbpk.hex"), kbpk.hex().upper() + "\n")
    sh(f"cd {work} && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out wrapping.key 2>/dev/null && "
       "openssl pkey -in wrapping.key -pubout -outform DER | base64 -w0 > WrappingPublicKey.b64")
    os.mkdir(os.path.join(work, "ceremony"), 0o700)

    people = "".join(f'''
[[people]]
name = "{name}"
role = "custodian"
letter = "{letter}"
openpgp = "{file}.asc"
fingerprint = "{fingerprints[letter]}"
''' for letter, name, file in custodians)
    plan_text = f'''ceremony = "ZMK 2027"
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
{people}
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
module = "{MODULE}"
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
'''
    with open(os.path.join(work, "plan.toml"), "w") as f:
        f.write(plan_text)
    plan_sha = hashlib.sha256(plan_text.encode()).hexdigest()
    names = ["Dana Adams", "Wei Zhang 张伟"] + [name for _, name, _ in custodians]

    def record_lines():
        with open(os.path.join(work, "ceremony.jsonl"), "rb") as f:
            return f.read().split(b"\n")[:-1]

    # 1. The split, conducted: every step done, in order, with the record's head shown
    #    before each; the record's new lines all carry the plan's SHA-256.
    bags = {"A": "TE-100231", "B": "TE-100232", "C": "TE-100233"}
    status, out, err = conduct(["-run", "plan.toml", "-part", "split"], answers(bags), work)
    done_steps = [int(n) for n in re.findall(r"^Step ([0-9]+) done$", out, re.M)]
    if status != 0 or not done_steps or done_steps != list(range(1, len(done_steps) + 1)) or \
            not out.endswith(f"Steps 1 to {done_steps[-1]} done\n"):
        fail(f"the split: status {status}, steps done {done_steps}\n{out}\n{err}")
    heads = re.findall(r"^Record  : ceremony.jsonl line ([0-9]+)  SHA-256 ([0-9a-f]{64})$", out, re.M)
    lines = record_lines()
    by_number = {str(i + 1): hashlib.sha256(line).hexdigest() for i, line in enumerate(lines)}
    if len(heads) < len(done_steps) or any(by_number.get(n) != sha for n, sha in heads):
        fail(f"the split: a record head shown is not the record's line: {heads}")
    entries = [json.loads(line) for line in lines]
    if any(e.get("plan") != plan_sha for e in entries):
        fail(f"the split: a line without the plan's SHA-256 {plan_sha}: {[e.get('plan') for e in entries]}")
    recorded_bags = {e.get("letter"): e.get("bag") for e in entries if e.get("what") == "bag"}
    if recorded_bags != bags:
        fail(f"the split: bag numbers recorded {recorded_bags}, typed {bags}")
    forms = sorted(os.listdir(os.path.join(work, "ceremony")))
    if forms != ["A.txt.asc", "B.txt.asc", "C.txt.asc"]:
        fail(f"the split: forms {forms}")
    split_step_count = done_steps[-1] if done_steps else 0

    # 2. The load, stopped at A's bag: the number typed is not the one recorded at the split.
    #    The run names the step, keeps the failure in the record, and is taken up with -from.
    wrong = dict(bags, A="TE-999999")
    new_bags = {"A": "TE-200117", "C": "TE-200118"}
    status, out, err = conduct(["-run", "plan.toml", "-part", "load"], answers(new_bags, wrong), work)
    stopped = re.search(r"^keysplit-ceremony: step ([0-9]+) failed: bag number TE-999999 is not the one recorded "
                        r"for form A \(TE-100231\); after putting it right, go on with -run plan.toml -from \1$",
                        err, re.M)
    if status != 1 or not stopped:
        fail(f"the load with a wrong bag number: status {status}\n{out}\n{err}")
        stop_at = split_step_count + 1
    else:
        stop_at = int(stopped.group(1))
    failed = [json.loads(line) for line in record_lines()][-2]
    if failed.get("step") != stop_at or failed.get("outcome") != "failed" or failed.get("bag") != "TE-999999":
        fail(f"the failed step's line: {failed}")
    status, out, err = conduct(["-run", "plan.toml", "-part", "load", "-from", str(stop_at)],
                               answers(new_bags, bags), work)
    load_done = [int(n) for n in re.findall(r"^Step ([0-9]+) done$", out, re.M)]
    if status != 0 or not load_done or load_done[0] != stop_at:
        fail(f"the load taken up at step {stop_at}: status {status}, steps done {load_done}\n{out}\n{err}")
    tr31 = re.search(r"^Key TR31: (D\S+)$", out, re.M)
    kcv_line = re.search(r"^Key KCV : ([0-9A-F]{6})", out, re.M)

    # 3. The key, formed again by tools of their own: gpg opens forms A and C, gfcombine
    #    forms the key from their shares; the token, the key block and the import file
    #    hold that key.
    def share_of(letter):
        text = sh(f"gpg --batch --quiet --decrypt {work}/ceremony/{letter}.txt.asc")
        x = int(re.search(r"share x = ([0-9]+)", text).group(1))
        digits, taking = "", False
        for line in text.splitlines():
            if re.match(r"  [A-I] Share: ", line):
                digits, taking = line.split(":", 1)[1].replace(" ", ""), True
            elif taking and re.fullmatch(r" +[0-9A-F]{4}( [0-9A-F]{4})*", line):
                digits += line.strip().replace(" ", "")
            else:
                taking = False
        return x, digits
    shares = {letter: share_of(letter) for letter in "ABC"}
    for x, digits in (shares["A"], shares["C"]):
        with open(os.path.join(work, "key.%03d" % x), "wb") as f:
            f.write(bytes.fromhex(digits))
    sh(f"cd {work} && gfcombine -o formed key.{shares['A'][0]:03d} key.{shares['C'][0]:03d}")
    key = open(os.path.join(work, "formed"), "rb").read()
    for name in ["formed", "key.%03d" % shares["A"][0], "key.%03d" % shares["C"][0]]:
        os.remove(os.path.join(work, name))
    if len(key) != 32:
        fail(f"gfcombine formed {len(key)} bytes")
    ecb_kcv = AES.new(key, AES.MODE_ECB).encrypt(bytes(16))[:3].hex().upper()
    cmac_kcv = CMAC.new(key, bytes(16), ciphermod=AES).digest()[:3].hex().upper()
    if not kcv_line or kcv_line.group(1) not in (ecb_kcv, cmac_kcv):
        fail(f"the load's Key KCV {kcv_line and kcv_line.group(1)}, pycryptodome's {ecb_kcv} (ECB) {cmac_kcv} (CMAC)")
    if token_kcv("ZMK 2027") != ["1", ecb_kcv]:
        fail(f"the token's key: {token_kcv('ZMK 2027')}, expected one with the KCV {ecb_kcv}")
    try:
        if not tr31 or tr31_unwrap(tr31.group(1), kbpk) != key:
            fail(f"the TR-31 block does not open to the key: {tr31 and tr31.group(1)}")
    except (ValueError, KeyError) as e:
        fail(f"the TR-31 block does not open: {e}")
    opened = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", os.path.join(work, "wrapping.key"),
                             "-in", os.path.join(work, "EncryptedKeyMaterial.bin"), "-pkeyopt",
                             "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
                             "rsa_mgf1_md:sha256"], capture_output=True)
    if opened.returncode != 0 or opened.stdout != key:
        fail(f"the aws-kms file does not open to the key with openssl: {opened.returncode} {opened.stderr!r}")

    # 4. The minutes, as text and as a PDF: every name, every step, every command that ran,
    #    the bag numbers, the stopped run as an exception, and the record's head as
    #    keysplit-combine -check-record prints it; PRACTICE on every page, fonts embedded.
    checked = subprocess.run([combine, "-check-record", "ceremony.jsonl"], cwd=work, capture_output=True, text=True)
    head_line = checked.stdout.splitlines()[-1] if checked.stdout else ""
    if checked.returncode != 0 or not head_line.startswith("Record  : ceremony.jsonl line "):
        fail(f"-check-record of the ceremony's record: {checked.returncode} {checked.stdout!r} {checked.stderr!r}")
    entries = [json.loads(line) for line in record_lines()]
    commands = [" ".join([e["program"]] + e["arguments"]) for e in entries
                if e.get("event") == "ended" and e.get("program") in ("keysplit", "keysplit-combine")]
    if len(commands) != 5:  # the split, three receipts, the load
        fail(f"the programs' runs in the record: {commands}")
    step_count = max(load_done) if load_done else 0
    text = subprocess.run([ceremony, "-minutes", "plan.toml"], cwd=work, capture_output=True, text=True)
    pdf = subprocess.run([ceremony, "-minutes", "plan.toml", "-out", "minutes.pdf"], cwd=work, capture_output=True,
                         text=True)
    if text.returncode != 0 or pdf.returncode != 0 or text.stderr or pdf.stderr:
        fail(f"the minutes: status {text.returncode} and {pdf.returncode}, {text.stderr!r} {pdf.stderr!r}")
    pdf_path = os.path.join(work, "minutes.pdf")
    read_back = pdf_text(pdf_path)
    for name, content in [("text", text.stdout), ("PDF", read_back)]:
        flat = squeezed(content).replace("\\", "")
        wanted = names + list(bags.values()) + list(new_bags.values()) + commands + [head_line]
        wanted += [f"Step:{n}" if name == "text" else str(n) for n in range(1, step_count + 1)]
        missing = [w for w in wanted if squeezed(w) not in flat]
        if missing:
            fail(f"the minutes ({name}) lack {missing}")
        if "bagnumberTE-999999isnottheonerecordedforformA(TE-100231)" not in flat:
            fail(f"the minutes ({name}) do not show the stopped run as an exception")
        if "WARNING" in content or "notrecordedasdone" in flat:
            fail(f"the minutes ({name}) of a whole ceremony warn of something")
    if [f"Step: {n}" for n in range(1, step_count + 1)] != re.findall(r"^Step: [0-9]+$", text.stdout, re.M):
        fail(f"the minutes' steps: {re.findall(r'^Step: [0-9]+$', text.stdout, re.M)}")
    pages = int(re.search(r"^Pages:\s+([0-9]+)$", sh(f"pdfinfo {pdf_path}"), re.M).group(1))
    for page in range(1, pages + 1):
        if "PRACTICE" not in pdf_text(pdf_path, "-f", str(page), "-l", str(page)):
            fail(f"page {page} of the minutes does not say PRACTICE")
    fonts = sh(f"pdffonts {pdf_path}").splitlines()[2:]
    if not fonts or any(line.split()[-5] != "yes" for line in fonts):
        fail(f"a font of the minutes is not embedded: {fonts}")
    if png_out:
        sh(f"pdftoppm -png -r 60 -f 1 -l 1 -singlefile {pdf_path} {png_out}")

    # 5. Minutes that the record cannot vouch for: a line edited before the last (the chain
    #    breaks there), and a plan that is not the one the record was made under (the same
    #    ceremony in another room). Each says so at the top and ends with status 1.
    lines = record_lines()
    broken = list(lines)
    broken[5] = broken[5].replace(b'"status":0', b'"status":3')
    if broken == lines:
        fail("the edit of line 6 changed nothing")
    shutil.copy(os.path.join(work, "ceremony.jsonl"), os.path.join(work, "whole.jsonl"))
    with open(os.path.join(work, "other.toml"), "w") as f:
        f.write(plan_text.replace('place = "Room 4.12"', 'place = "Room 5.01"'))
    for name, plan, warning in [
            ("a broken chain", "plan.toml",
             'WARNING: the record cannot be vouched for: "ceremony.jsonl" line 7: prev does not match line 6. Only the 6 lines before the fault are shown.'),
            ("another plan's record", "other.toml",
             f"WARNING: the record is not this plan's: none of its {len(lines)} lines carries the plan's SHA-256 "
             + hashlib.sha256(open(os.path.join(work, "other.toml"), "rb").read()).hexdigest())]:
        with open(os.path.join(work, "ceremony.jsonl"), "wb") as f:
            f.write(b"".join(line + b"\n" for line in (broken if name == "a broken chain" else lines)))
        done = subprocess.run([ceremony, "-minutes", plan], cwd=work, capture_output=True, text=True)
        top = done.stdout.split("Steps\n")[0]
        if done.returncode != 1 or squeezed(warning) not in squeezed(top) or \
                squeezed(warning.replace("WARNING: ", "keysplit-ceremony: ")) not in squeezed(done.stderr):
            fail(f"the minutes of {name}: status {done.returncode}\n{top}\n{done.stderr}")
        if "Record  : " in done.stdout and name == "a broken chain":
            fail(f"the minutes of {name} show a record head")
        out_pdf = os.path.join(work, plan + ".pdf")
        done = subprocess.run([ceremony, "-minutes", plan, "-out", out_pdf], cwd=work, capture_output=True, text=True)
        if done.returncode != 1 or squeezed(warning) not in squeezed(pdf_text(out_pdf, "-l", "1")):
            fail(f"the PDF minutes of {name}: status {done.returncode}, page 1 without the warning")

    # 6. No key material anywhere on paper or in the record: not the key, a share, the
    #    KBPK or the PIN, in any window of 8 hex digits (either case, grouped by four as forms
    #    print them) or 4 raw bytes.
    script = subprocess.run([ceremony, "-script", "plan.toml", "-out", "script.pdf"], cwd=work, capture_output=True)
    script_text = subprocess.run([ceremony, "-script", "plan.toml"], cwd=work, capture_output=True)
    if script.returncode != 0 or script_text.returncode != 0:
        fail(f"the script: {script.stderr!r} {script_text.stderr!r}")
    secrets = {"the key": key.hex().upper(), "the KBPK": kbpk.hex().upper()}
    secrets.update({f"share {letter}": digits for letter, (_, digits) in shares.items()})
    # (In a PDF's compressed streams any 4 bytes turn up by chance: the PDFs are searched for
    # the hexadecimal texts, and their text, read back, for everything.)
    documents = {"the record": open(os.path.join(work, "whole.jsonl"), "rb").read(),
                 "the minutes' text": text.stdout.encode(), "the minutes' PDF text": read_back.encode(),
                 "the minutes' PDF": open(pdf_path, "rb").read(), "the script's text": script_text.stdout,
                 "the script's PDF text": pdf_text(os.path.join(work, "script.pdf")).encode(),
                 "the script's PDF": open(os.path.join(work, "script.pdf"), "rb").read()}
    for document, content in documents.items():
        if PIN.encode() in content:
            fail(f"{document} holds the PIN")
        for label, hex_text in secrets.items():
            grouped = " ".join(hex_text[i:i + 4] for i in range(0, len(hex_text), 4))
            windows = {hex_text[i:i + 8] for i in range(len(hex_text) - 7)}
            windows |= {grouped[i:i + 9] for i in range(len(grouped) - 8) if grouped[i] != " " and grouped[i + 8] != " "}
            raw = bytes.fromhex(hex_text)
            found = [w for w in windows if w.encode() in content or w.lower().encode() in content]
            if not document.endswith("PDF"):
                found += [raw[i:i + 4].hex() for i in range(len(raw) - 3) if raw[i:i + 4] in content]
            if found:
                fail(f"{document} holds {label}: {found[:3]}")
finally:
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env, capture_output=True)
    if failures:
        print(f"left for a look: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("the practice ceremony passed")
