#!/usr/bin/python3
"""keysplit-combine loading the formed key into a real PKCS#11 token: SoftHSMv2, with a token
initialised here in a temporary directory (SOFTHSM2_CONF) and read back by an independent
reader, python3-pykcs11, run in a process of its own after each run of the program.

Checks, for each key type, that the object is on the token by its label with the attributes
asked for (sensitive, not extractable, the usage given and no other) and that the token's own
KCV of it (a zero block it encrypts under the key) is the report's Key KCV and the KCV
pycryptodome computes from the components; then the refusals, each leaving the token as it
was; the PIN asked at a terminal with the echo off, at standard input's terminal and at the
controlling terminal when the components are piped, and the echo back on after Ctrl-C; and
that a run without -pkcs11-module loads no PKCS#11 module or p11-kit library.

Known answers: the components of the EFTlab BP-CCALC tutorial "Key exchange session
preparation" (ECB KCV of the key DDA8BA); the other keys' KCVs come from pycryptodome.

A module for tests in front of SoftHSMv2 (support/pkcs11_filter.cpp) makes it a token that
offers no unwrapping (the key goes in by value, and the token's CKA_CHECK_VALUE is its KCV),
one that refuses the unwrapping at the load (by value only with -pkcs11-by-value, and the
record's hsm_entry says which way the key went in), one whose KCV is wrong (the object must
be destroyed), and one whose login is slow enough to
be interrupted: Ctrl-C then ends the run only after the session is closed and C_Finalize
called, with nothing loaded. It also makes tokens that refuse CKA_MODIFIABLE false or
CKA_COPYABLE, or want CKA_VALUE_LEN when unwrapping, and one slow once the key is made, so
that a Ctrl-C comes while the key is on the token: the object must then be destroyed, as it
must when the record (a file-size limit) or the report (/dev/full) cannot be written. The
slots and tokens -pkcs11-list shows are those pykcs11 reads.

usage: combine_pkcs11_test.py path/to/keysplit-combine path/to/libpkcs11_filter.so
       combine_pkcs11_test.py --read TOKEN PIN [LABEL]   (the reader, run by the test)
       combine_pkcs11_test.py --data TOKEN PIN LABEL     (a data object put on the token)
       combine_pkcs11_test.py --slots                    (the module's slots and tokens)
"""
import fcntl
import hashlib
import json
import re
import os
import pty
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import termios
import time

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN = "Ceremony"
PIN = "4711-ceremony"
SO_PIN = "87654321"
TIMEOUT = 30.0


def read_token(token, pin, label):
    """The reader: prints, as JSON, the token's flags, its objects' labels and classes and,
    for `label`, the attributes of that object and the token's KCV of it when it may
    encrypt."""
    import PyKCS11 as P
    lib = P.PyKCS11Lib()
    lib.load(MODULE)
    slot = [s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == token][0]
    out = {"flags": lib.getTokenInfo(slot).flags}
    session = lib.openSession(slot, P.CKF_SERIAL_SESSION | P.CKF_RW_SESSION)
    session.login(pin)
    objects = session.findObjects([])
    out["objects"] = sorted(session.getAttributeValue(o, [P.CKA_LABEL])[0] for o in objects)
    found = session.findObjects([(P.CKA_LABEL, label)]) if label else []
    if found:
        o = found[0]
        names = ["CKA_CLASS", "CKA_KEY_TYPE", "CKA_TOKEN", "CKA_PRIVATE", "CKA_SENSITIVE", "CKA_EXTRACTABLE",
                 "CKA_MODIFIABLE", "CKA_ENCRYPT", "CKA_DECRYPT", "CKA_WRAP", "CKA_UNWRAP", "CKA_SIGN", "CKA_VERIFY",
                 "CKA_DERIVE", "CKA_ID", "CKA_VALUE_LEN", "CKA_CHECK_VALUE", "CKA_COPYABLE"]
        values = session.getAttributeValue(o, [getattr(P, n) for n in names])
        attrs = dict(zip(names, values))
        attrs["CKA_CLASS"] = P.CKO[attrs["CKA_CLASS"]]
        attrs["CKA_KEY_TYPE"] = P.CKK[attrs["CKA_KEY_TYPE"]]
        attrs["CKA_ID"] = bytes(attrs["CKA_ID"]).hex().upper()
        attrs["CKA_CHECK_VALUE"] = bytes(attrs["CKA_CHECK_VALUE"] or []).hex().upper()
        attrs["CKA_COPYABLE"] = bool(attrs["CKA_COPYABLE"][0])  # read as bytes
        if attrs["CKA_ENCRYPT"]:
            aes = attrs["CKA_KEY_TYPE"] == "CKK_AES"
            block = session.encrypt(o, bytes(16 if aes else 8), P.Mechanism(P.CKM_AES_ECB if aes else P.CKM_DES3_ECB))
            attrs["kcv"] = bytes(block[:3]).hex().upper()
        out["key"] = attrs
    session.logout()
    session.closeSession()
    print(json.dumps(out))


def add_data_object(token, pin, label):
    """Puts a data object with `label` on the token."""
    import PyKCS11 as P
    lib = P.PyKCS11Lib()
    lib.load(MODULE)
    slot = [s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == token][0]
    session = lib.openSession(slot, P.CKF_SERIAL_SESSION | P.CKF_RW_SESSION)
    session.login(pin)
    session.createObject([(P.CKA_CLASS, P.CKO_DATA), (P.CKA_TOKEN, True), (P.CKA_LABEL, label),
                          (P.CKA_VALUE, b"not a key")])
    session.logout()
    session.closeSession()


def list_slots():
    """Prints, as JSON, every slot the module shows and its token's label, manufacturer,
    model and serial number, without their padding."""
    import PyKCS11 as P
    lib = P.PyKCS11Lib()
    lib.load(MODULE)
    slots = []
    for slot in lib.getSlotList(tokenPresent=False):
        entry = {"slot": slot, "present": bool(lib.getSlotInfo(slot).flags & P.CKF_TOKEN_PRESENT)}
        if entry["present"]:
            info = lib.getTokenInfo(slot)
            entry.update(initialised=bool(info.flags & P.CKF_TOKEN_INITIALIZED), label=info.label.strip(),
                         manufacturer=info.manufacturerID.strip(), model=info.model.strip(),
                         serial=info.serialNumber.strip())
        slots.append(entry)
    print(json.dumps(slots))


if len(sys.argv) == 2 and sys.argv[1] == "--slots":
    list_slots()
    sys.exit(0)
if len(sys.argv) >= 4 and sys.argv[1] == "--read":
    read_token(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    sys.exit(0)
if len(sys.argv) == 5 and sys.argv[1] == "--data":
    add_data_object(sys.argv[2], sys.argv[3], sys.argv[4])
    sys.exit(0)

from Cryptodome.Cipher import AES, DES3  # noqa: E402  (the reader needs no pycryptodome)
from Cryptodome.Hash import CMAC  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
FILTER = os.path.abspath(sys.argv[2])
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def before_record_line(out):
    """A report without its last line, "Record  : FILE line N  SHA-256 <hex>", where it has one."""
    return re.sub(r"Record  : [^\n]* line [0-9]+  SHA-256 [0-9a-f]{64}\n\Z", "", out)


work = tempfile.mkdtemp()
os.chmod(work, 0o700)
os.makedirs(f"{work}/tokens")
with open(f"{work}/softhsm2.conf", "w") as f:
    f.write(f"directories.tokendir = {work}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")
os.environ["SOFTHSM2_CONF"] = f"{work}/softhsm2.conf"
subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", TOKEN, "--so-pin", SO_PIN, "--pin", PIN],
               check=True, stdout=subprocess.DEVNULL)


def private_file(name, content, mode=0o600):
    path = f"{work}/{name}"
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, mode)
    return path


PIN_FILE = private_file("pin", PIN + "\n")


def reader(label=None, pin=PIN):
    done = subprocess.run([sys.executable, __file__, "--read", TOKEN, pin] + ([label] if label else []),
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"the reader failed: {done.stderr}")
    return json.loads(done.stdout)


def filtered(words):
    """The environment of a run through the filter module, doing as `words` ask."""
    return dict(os.environ, KEYSPLIT_FILTER_TARGET=MODULE, KEYSPLIT_FILTER=words)


def combine(components, *args, pin_file=PIN_FILE, env=None):
    argv = [PROGRAM, *args]
    if pin_file:
        argv += ["-pkcs11-pin-file", pin_file]
    done = subprocess.run(argv, input="\n".join(components) + "\n", capture_output=True, text=True, env=env)
    return done.returncode, done.stdout, done.stderr


def token_args(label, *more, module=MODULE):
    return ["-pkcs11-module", module, "-pkcs11-token", TOKEN, "-pkcs11-label", label, *more]


def xor(components):
    key = bytearray(len(bytes.fromhex(components[0])))
    for c in components:
        key = bytearray(a ^ b for a, b in zip(key, bytes.fromhex(c)))
    return bytes(key)


def ecb_kcv(key_type, key):
    if key_type == "AES":
        return AES.new(key, AES.MODE_ECB).encrypt(bytes(16))[:3].hex().upper()
    if len(key) == 16:
        key = key + key[:8]
    return DES3.new(DES3.adjust_key_parity(key), DES3.MODE_ECB).encrypt(bytes(8))[:3].hex().upper()


def cmac_kcv(key):
    """An AES key's CMAC KCV: the CMAC of a zero block, its first 3 bytes."""
    return CMAC.new(key, bytes(16), ciphermod=AES).hexdigest().upper()[:6]


# Each key type from piped components: the object, its attributes, and its KCV three ways.
USAGES = ["CKA_ENCRYPT", "CKA_DECRYPT", "CKA_WRAP", "CKA_UNWRAP", "CKA_SIGN", "CKA_VERIFY", "CKA_DERIVE"]
EFTLAB = ["3B577FB3FD756DDFE62F6B52751580E0", "D9CDE338A104A789859E76150B543251", "1032D0581A31D64FADD08991945E0D3E"]
LOADS = [
    # label, key type, components, usage, key type on the token, id, how it enters
    ("aes128", "AES", [os.urandom(16).hex().upper() for _ in range(2)], "encrypt,decrypt", "CKK_AES", "", "unwrapping"),
    ("aes256", "AES", [os.urandom(32).hex().upper() for _ in range(3)], "wrap,unwrap", "CKK_AES", "0A0B",
     "unwrapping"),
    ("des2 eftlab", "DES", EFTLAB, "encrypt,decrypt", "CKK_DES2", "01", "unwrapping"),
    ("des3", "DES", [os.urandom(24).hex().upper() for _ in range(2)], "encrypt,sign,verify,derive", "CKK_DES3", "",
     "unwrapping"),
    # Through the filter, which offers no unwrapping: by value, and the token's KCV is its
    # CKA_CHECK_VALUE, whatever the usage.
    ("aes192 by value", "AES", [os.urandom(24).hex().upper() for _ in range(2)], "encrypt,decrypt", "CKK_AES", "",
     "value"),
    ("des2 by value", "DES", EFTLAB, "sign,verify", "CKK_DES2", "", "value"),
]
for label, key_type, components, usage, ck_key_type, key_id, entry in LOADS:
    module = MODULE if entry == "unwrapping" else FILTER
    args = ["-key-type", key_type, "-kcv-method", "ECB"] + token_args(label, "-pkcs11-usage", usage, module=module)
    if key_id:
        args += ["-pkcs11-id", key_id]
    if entry == "value":
        args += ["-pkcs11-by-value"]
    status, out, err = combine(components, *args, env=filtered("no-unwrap"))
    check(status == 0 and err == "", f"{label}: status {status}, {err!r}")
    want = ecb_kcv(key_type, xor(components))
    if label.startswith("des2"):
        check(want == "DDA8BA", "pycryptodome disagrees with the published KCV DDA8BA")
    check(f"Key KCV : {want}\n" in out, f"{label}: the report's Key KCV is not {want}: {out!r}")
    # SoftHSMv2 shows no CKA_CHECK_VALUE of an unwrapped key: one that cannot encrypt is
    # not confirmed, and the line says so.
    shown = f"KCV {want} ok" if "encrypt" in usage or entry == "value" else "KCV not confirmed (usage without encrypt)"
    check(out.endswith(f"Key HSM : {TOKEN}/{label}  {shown}  by {entry}\n"), f"{label}: last line {out!r}")
    check(xor(components).hex().upper() not in out, f"{label}: the key was printed")
    key = reader(label).get("key")
    if key is None:
        check(False, f"{label}: no object with the label on the token")
        continue
    if "encrypt" in usage:
        check(key.get("kcv") == want, f"{label}: the token's KCV {key.get('kcv')} is not {want}")
    if entry == "value":
        check(key.get("CKA_CHECK_VALUE") == want, f"{label}: CKA_CHECK_VALUE {key.get('CKA_CHECK_VALUE')}")
    fixed = {"CKA_CLASS": "CKO_SECRET_KEY", "CKA_KEY_TYPE": ck_key_type, "CKA_TOKEN": True, "CKA_PRIVATE": True,
             "CKA_SENSITIVE": True, "CKA_EXTRACTABLE": False, "CKA_MODIFIABLE": False, "CKA_COPYABLE": False,
             "CKA_ID": key_id}
    fixed.update({u: u[4:].lower() in usage.split(",") for u in USAGES})
    for name, value in fixed.items():
        check(key.get(name) == value, f"{label}: {name} is {key.get(name)!r}, not {value!r}")

# The ephemeral RSA key pair left nothing behind: the token holds the four keys and no more.
check(reader()["objects"] == sorted(label for label, *_ in LOADS),
      f"objects on the token: {reader()['objects']}")

# A usage without encrypt: the token shows no KCV (SoftHSMv2 gives no CKA_CHECK_VALUE for an
# unwrapped key), the run says so and the key stays.
status, out, err = combine(["0123456789ABCDEF0123456789ABCDEF", "FEDCBA9876543210FEDCBA9876543211"],
                           "-key-type", "AES", *token_args("mac key", "-pkcs11-usage", "sign,verify"))
check(status == 0, f"sign,verify: status {status}, {err!r}")
check(out.endswith(f"Key HSM : {TOKEN}/mac key  KCV not confirmed (usage without encrypt)  by unwrapping\n"),
      f"sign,verify: last line {out!r}")
check("mac key" in reader()["objects"], "the key without a KCV was not kept")

# A load with -record: the entry names the token and the key's label, and says whether the
# token confirmed the KCV, from the token's answer and not from the words of a label; the
# file holds neither the PIN nor any 8 hex digits in a row of the key or its components.
RECORD = private_file("record.jsonl", "")
# The token's KCV is an ECB one: beside a report of CMAC KCVs the line names its method, and
# the record keeps it ("hsm_kcv") beside the report's "key_kcv".
RECORDED = [
    # label, usage, whether the token confirms the KCV, the report's KCV method
    ("recorded", "encrypt,decrypt", True, "ECB"),
    ("said ok here", "sign,verify", False, "ECB"),
    ("cmac report", "encrypt,decrypt", True, "CMAC"),
    ("wrap only", "wrap,unwrap", False, "CMAC"),
]
for label, usage, confirmed, method in RECORDED:
    components = [os.urandom(16).hex().upper() for _ in range(2)]
    status, out, err = combine(components, "-key-type", "AES", "-kcv-method", method, "-record", RECORD,
                               *token_args(label, "-pkcs11-usage", usage))
    check(status == 0, f"record {label}: status {status}, {err!r}")
    ecb = ecb_kcv("AES", xor(components))
    shown = f"KCV {ecb}{' (ECB)' if method == 'CMAC' else ''} ok" if confirmed else \
        "KCV not confirmed (usage without encrypt)"
    check(before_record_line(out).endswith(f"Key HSM : {TOKEN}/{label}  {shown}  by unwrapping\n"),
          f"record {label}: {out!r}")
    with open(RECORD) as f:
        text = f.read()
    entry = json.loads(text.splitlines()[-1]) if text.strip() else {}
    want = {"hsm_token": TOKEN, "hsm_key_label": label, "hsm_kcv_confirmed": confirmed,
            "hsm_kcv": ecb if confirmed else None, "hsm_modifiable": False,
            "key_kcv": ecb if method == "ECB" else cmac_kcv(xor(components)), "status": 0}
    for name, value in want.items():
        check(entry.get(name) == value, f"record {label}: {name} is {entry.get(name)!r}, not {value!r}")
    check(stat.S_IMODE(os.stat(RECORD).st_mode) == 0o600, f"record {label}: mode {os.stat(RECORD).st_mode:o}")
    check(PIN not in text, f"record {label}: the PIN is in the record")
    for secret in [xor(components).hex().upper()] + components:
        windows = [secret[i:i + 8] for i in range(len(secret) - 7)]
        shown = [w for w in windows if w in text.upper()]
        check(not shown, f"record {label}: key material {shown} is in the record")
check(len(open(RECORD).read().splitlines()) == 2 * len(RECORDED), "the record does not hold two lines per run")

# A run killed (SIGKILL) once its key is on the token, while it waits for the record's lock to
# write its ending: the key stays, and -check-record names the run and the token it went to.
killed_args = [PROGRAM, "-key-type", "AES", "-record", RECORD, *token_args("killed"), "-pkcs11-pin-file", PIN_FILE]
run_lines = len(open(RECORD).read().splitlines())
process = subprocess.Popen(killed_args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
deadline = time.monotonic() + TIMEOUT
while len(open(RECORD).read().splitlines()) == run_lines and time.monotonic() < deadline:
    time.sleep(0.01)
lock = os.open(RECORD, os.O_RDONLY)
fcntl.flock(lock, fcntl.LOCK_EX)
process.stdin.write(("\n".join(os.urandom(16).hex() for _ in range(2)) + "\n").encode())
process.stdin.close()
while time.monotonic() < deadline:
    with open("/proc/locks") as f:
        if any("->" in line and f" {process.pid} " in line for line in f):
            break
    time.sleep(0.01)
process.kill()
process.wait()
os.close(lock)
started = open(RECORD).read().splitlines()[run_lines]
check(reader("killed").get("key") is not None, "killed after the load: the key is not on the token")
done = subprocess.run([PROGRAM, "-check-record", RECORD], capture_output=True, text=True)
unended = (f"Unended : line {run_lines + 1}  {json.loads(started)['time']}  keysplit-combine  "
           f"{json.dumps(killed_args[1:], separators=(',', ':'))}  a key may be on token \"{TOKEN}\"\n")
check(done.returncode == 0 and unended in done.stdout, f"killed after the load: {done.stdout!r}, not {unended!r}")

# Refusals: one line, status 1, and the token as it was.
with open("/proc/self/maps") as maps:
    LIBC = next(line.split()[-1] for line in maps if "/libc.so" in line or "/libc-" in line)
NOT_A_FILE = f"{work}/no such module.so"
TEXT_FILE = private_file("module.txt", "not a library\n" * 16)
WRONG_PIN = private_file("wrong-pin", "0000\n")
OPEN_PIN = private_file("open-pin", PIN + "\n", 0o644)
AES_PAIR = ["0123456789ABCDEF0123456789ABCDEF", "00112233445566778899AABBCCDDEEFF"]
AES_PAIR_KCV = ecb_kcv("AES", xor(AES_PAIR))
WRONG_KCV = "%02X" % (int(AES_PAIR_KCV[:2], 16) ^ 1) + AES_PAIR_KCV[2:]
REFUSALS = [
    # what, arguments, PIN file, components, the whole error line
    ("label taken", ["-key-type", "AES"] + token_args("aes128"), PIN_FILE, AES_PAIR,
     f'token "{TOKEN}" already holds an object labelled "aes128"; nothing was loaded'),
    ("label of a data object", ["-key-type", "AES"] + token_args("notes"), PIN_FILE, AES_PAIR,
     f'token "{TOKEN}" already holds an object labelled "notes"; nothing was loaded'),
    ("wrong PIN", ["-key-type", "AES"] + token_args("new"), WRONG_PIN, AES_PAIR,
     f'token "{TOKEN}": login refused: CKR_PIN_INCORRECT (one try per run; nothing was loaded)'),
    ("unknown token", ["-key-type", "AES", "-pkcs11-module", MODULE, "-pkcs11-token", "Other", "-pkcs11-label", "new"],
     PIN_FILE, AES_PAIR, f'no token labelled "Other" in PKCS#11 module "{MODULE}"; the tokens it shows: "{TOKEN}"'),
    ("ID of another key", ["-key-type", "AES"] + token_args("new", "-pkcs11-id", "0a0b"), PIN_FILE, AES_PAIR,
     f'token "{TOKEN}" already holds a key with ID 0A0B; nothing was loaded'),
    ("wrapping key that decrypts", ["-key-type", "AES"] + token_args("new", "-pkcs11-usage", "wrap,decrypt"),
     PIN_FILE, AES_PAIR, 'key usage (-pkcs11-usage): "wrap" and "decrypt" do not go together: a key that wraps or '
     'unwraps keys does not encrypt or decrypt data'),
    ("library that is no module", ["-key-type", "AES", "-pkcs11-module", LIBC, "-pkcs11-token", TOKEN,
                                   "-pkcs11-label", "new"], PIN_FILE, AES_PAIR,
     f'PKCS#11 module "{LIBC}" has no C_GetFunctionList: not a PKCS#11 module'),
    ("text file as module", ["-key-type", "AES", "-pkcs11-module", TEXT_FILE, "-pkcs11-token", TOKEN,
                             "-pkcs11-label", "new"], PIN_FILE, AES_PAIR,
     f'PKCS#11 module "{TEXT_FILE}": invalid ELF header'),
    ("missing module", ["-key-type", "AES", "-pkcs11-module", NOT_A_FILE, "-pkcs11-token", TOKEN,
                        "-pkcs11-label", "new"], PIN_FILE, AES_PAIR,
     f'PKCS#11 module "{NOT_A_FILE}": cannot open shared object file: No such file or directory'),
    ("PIN file others can read", ["-key-type", "AES"] + token_args("new"), OPEN_PIN, AES_PAIR,
     f'PIN file (-pkcs11-pin-file): "{OPEN_PIN}" can be used by its group or others (mode 0644); '
     f'make it private: chmod 600 "{OPEN_PIN}"'),
    ("component KCV mismatch", ["-key-type", "AES"] + token_args("new"), PIN_FILE,
     ["  A Part: " + AES_PAIR[0], "  B Part: " + AES_PAIR[1], "  B KCV : 000000"], "check values do not match: B"),
    ("wrong token KCV (encrypted)", ["-key-type", "AES"] + token_args("new", module=FILTER), PIN_FILE, AES_PAIR,
     f'token "{TOKEN}", key "new": the token\'s KCV {WRONG_KCV} is not the key\'s {AES_PAIR_KCV}; '
     'the object was destroyed'),
    ("wrong token KCV (CKA_CHECK_VALUE)", ["-key-type", "AES"] + token_args("new", "-pkcs11-by-value", module=FILTER),
     PIN_FILE, AES_PAIR,
     f'token "{TOKEN}", key "new": the token\'s KCV {WRONG_KCV} is not the key\'s {AES_PAIR_KCV}; '
     'the object was destroyed', "no-unwrap bad-kcv"),
    ("single-length DES", ["-key-type", "DES"] + token_args("new"), PIN_FILE, ["0123456789ABCDEF", "FEDCBA9876543210"],
     "token key (-pkcs11-module): a single-length DES key is not loaded into a token (it is too weak); "
     "use a double- or triple-length key"),
    ("label not printable", ["-key-type", "AES"] + token_args("new\tkey"), PIN_FILE, AES_PAIR,
     "key label (-pkcs11-label) byte 4 is not printable ASCII"),
    ("unknown usage", ["-key-type", "AES"] + token_args("new", "-pkcs11-usage", "encrypt,mac"), PIN_FILE, AES_PAIR,
     'key usage (-pkcs11-usage): unknown usage "mac" (should be one of encrypt, decrypt, wrap, unwrap, sign, '
     'verify, derive)'),
]
# A data object holds a label too: a key is refused beside it as well.
subprocess.run([sys.executable, __file__, "--data", TOKEN, PIN, "notes"], check=True)
before = reader()
for what, args, pin_file, components, message, *words in REFUSALS:
    status, out, err = combine(components, *args, pin_file=pin_file, env=filtered(words[0] if words else "bad-kcv"))
    # A run's refusal (status 1), or an option's, said before the usage (status 2).
    first = err.split("\n")[0]
    check((status, first) in ((1, f"keysplit-combine: {message}"), (2, message)),
          f"{what}: status {status}, standard error {err!r}")
    check("Key HSM" not in out, f"{what}: {out!r}")
    after = reader()
    check(after["objects"] == before["objects"], f"{what}: the token's objects changed: {after['objects']}")
    # The wrong PIN tried once: the token takes the right one after it, not locked.
    check(after["flags"] & 0x40000 == 0, f"{what}: the user PIN is locked (flags {after['flags']:#x})")


# Ctrl-C while the module is at work, at the check before the components and at the load:
# the run ends by the signal, but only after the session is closed and C_Finalize called;
# nothing is loaded.
for login in (1, 2):
    log = f"{work}/calls"
    env = dict(filtered("slow-login"), KEYSPLIT_FILTER_LOG=log)
    with open(private_file("pair", "\n".join(AES_PAIR) + "\n")) as pair:
        run = subprocess.Popen([PROGRAM, "-key-type", "AES", "-pkcs11-pin-file", PIN_FILE] +
                               token_args("signalled", module=FILTER), stdin=pair, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, text=True)
    deadline = time.monotonic() + TIMEOUT
    while (open(log).read().count("C_Login") if os.path.exists(log) else 0) < login:
        check(time.monotonic() < deadline and run.poll() is None, f"Ctrl-C at login {login}: no login seen")
        if time.monotonic() >= deadline or run.poll() is not None:
            break
        time.sleep(0.02)
    run.send_signal(2)
    out, err = run.communicate(timeout=TIMEOUT)
    calls = open(log).read().split()
    os.remove(log)
    check(run.returncode == -2, f"Ctrl-C at login {login}: status {run.returncode}, {err!r}")
    check(calls[-3:] == ["C_Logout", "C_CloseSession", "C_Finalize"], f"Ctrl-C at login {login}: calls {calls}")
    check("signalled" not in reader()["objects"], f"Ctrl-C at login {login}: a key was loaded")


# Templates a token takes only in part. One that will not make a key unmodifiable: the key
# goes on modifiable, and the line and the record say so. One that does not know
# CKA_COPYABLE (before PKCS#11 2.40): it is left out, the key still unmodifiable. One that
# unwraps an AES key only with CKA_VALUE_LEN in the template.
TEMPLATE_RECORD = private_file("templates.jsonl", "")
TEMPLATES = [
    # label, filter words, CKA_MODIFIABLE and CKA_COPYABLE as the token holds them
    ("kept modifiable", "fixed-modifiable", True, False),
    ("copyable", "no-copyable", False, True),
    ("length given", "want-value-len", False, False),
]
for label, words, modifiable, copyable in TEMPLATES:
    status, out, err = combine(AES_PAIR, "-key-type", "AES", "-kcv-method", "ECB", "-record", TEMPLATE_RECORD,
                               *token_args(label, module=FILTER), env=filtered(words))
    check(status == 0, f"{label}: status {status}, {err!r}")
    said = "  modifiable (the token would not make it unmodifiable)" if modifiable else ""
    check(before_record_line(out).endswith(f"Key HSM : {TOKEN}/{label}  KCV {AES_PAIR_KCV} ok  by unwrapping{said}\n"),
          f"{label}: last line {out!r}")
    lines = open(TEMPLATE_RECORD).read().splitlines()
    check(bool(lines) and json.loads(lines[-1]).get("hsm_modifiable") == modifiable, f"{label}: record {lines[-1:]}")
    key = reader(label).get("key") or {}
    check((key.get("CKA_MODIFIABLE"), key.get("CKA_COPYABLE")) == (modifiable, copyable),
          f"{label}: CKA_MODIFIABLE {key.get('CKA_MODIFIABLE')}, CKA_COPYABLE {key.get('CKA_COPYABLE')}")

# Once the key is on the token it is delivered whole or not at all. A signal while it is
# there (the filter waits once the object is made), a record that cannot be written (a
# file-size limit), a report that cannot be written (standard output on /dev/full): each
# destroys the object before the program ends, and a signal's run is recorded as ended by
# it.
def chained_lines(count):
    """`count` lines of a record, each about 1 kB, each with the prev of the line before."""
    text, prev = "", hashlib.sha256(b"").hexdigest()
    for n in range(count):
        line = json.dumps({"line": n, "padding": "x" * 1000}, separators=(",", ":"))[:-1] + f',"prev":"{prev}"}}'
        text += line + "\n"
        prev = hashlib.sha256(line.encode()).hexdigest()
    return text


UNDELIVERED = [
    # label, filter words, what disturbs the run, its status, the end of its last error line
    ("signal at unwrapping", "slow-load", "signal", -2, "interrupted by SIGINT; the object was destroyed"),
    ("signal by value", "no-unwrap slow-load", "signal", -2, "interrupted by SIGINT; the object was destroyed"),
    ("record too long", "slow-load", "file size", 1, ": File too large; cut back to its {size} bytes; the object was destroyed"),
    ("report on a full disk", "", "full", 1, "write error: No space left on device"),
]
for label, words, disturbance, want_status, message in UNDELIVERED:
    log = f"{work}/calls"
    record = private_file("undelivered.jsonl", chained_lines(64) if disturbance == "file size" else "")
    argv = [PROGRAM, "-key-type", "AES", "-pkcs11-pin-file", PIN_FILE, "-record", record] + \
        token_args(label, module=FILTER) + (["-pkcs11-by-value"] if "no-unwrap" in words else [])
    env = dict(filtered(words), KEYSPLIT_FILTER_LOG=log)
    with open(private_file("pair", "\n".join(AES_PAIR) + "\n")) as pair, \
            open("/dev/full" if disturbance == "full" else os.devnull, "w") as full:
        run = subprocess.Popen(argv, stdin=pair, stdout=full if disturbance == "full" else subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, text=True)
        if disturbance in ("signal", "file size"):
            deadline = time.monotonic() + TIMEOUT
            while not (os.path.exists(log) and ("C_UnwrapKey" in open(log).read() or
                                                "C_CreateObject" in open(log).read())):
                if time.monotonic() >= deadline or run.poll() is not None:
                    check(False, f"{label}: the key was not seen made")
                    break
                time.sleep(0.02)
            if disturbance == "signal":
                run.send_signal(2)
            else:
                # Once the key is on the token (the run's started line is in the record by
                # then), room for less than a line more: the record's ending cannot be
                # written. Far more than the token's own files need, so that the module
                # writes them whole.
                subprocess.run(["prlimit", f"--pid={run.pid}", f"--fsize={os.path.getsize(record) + 100}"],
                               check=True)
        out, err = run.communicate(timeout=TIMEOUT)
    if os.path.exists(log):
        os.remove(log)
    last = err.rstrip("\n").split("\n")[-1]
    check(run.returncode == want_status and last.endswith(message.format(size=os.path.getsize(record))),
          f"{label}: status {run.returncode}, standard error {err!r}")
    check(reader(label).get("key") is None, f"{label}: the key stayed on the token")
    lines = open(record).read().splitlines()
    if disturbance == "signal":
        entry = json.loads(lines[-1]) if lines else {}
        check(entry.get("status") == 130 and entry.get("hsm_key_label") == label and
              entry.get("failure") == f'token "{TOKEN}", key "{label}": {message}', f"{label}: record {lines}")
    if disturbance == "file size":
        # The run's started line stays, and shows it as a run that never ended.
        check(lines[:64] == chained_lines(64).splitlines() and len(lines) == 65 and
              json.loads(lines[64]).get("event") == "started", f"{label}: the record changed: {lines[64:]}")
    os.remove(record)

# By value only when asked. A token that offers no unwrapping is refused before any
# component is read, and one that refuses the unwrapping at the load (its mechanism) ends the
# run with nothing on the token, each naming the option; with -pkcs11-by-value both take the
# key by value, and the record says how it entered ("hsm_entry").
BY_VALUE_RECORD = private_file("by_value.jsonl", "")
REFUSED_TAIL = ": the key would go in by value, in clear across the module's interface; -pkcs11-by-value allows it"
for label, words, refused in [
        ("not offered", "no-unwrap", f'token "{TOKEN}" offers no RSA-OAEP unwrapping{REFUSED_TAIL}'),
        ("refused at the load", "refuse-unwrap",
         f'token "{TOKEN}": C_UnwrapKey failed: CKR_MECHANISM_INVALID{REFUSED_TAIL}; nothing was loaded')]:
    status, out, err = combine(AES_PAIR, "-key-type", "AES", "-record", BY_VALUE_RECORD,
                               *token_args(label, module=FILTER), env=filtered(words))
    check((status, err) == (1, f"keysplit-combine: {refused}\n") and "Key HSM" not in out,
          f"by value, {label}, not asked: status {status}, {out!r}, {err!r}")
    check(reader(label).get("key") is None, f"by value, {label}, not asked: the key is on the token")
    status, out, err = combine(AES_PAIR, "-key-type", "AES", "-kcv-method", "ECB", "-record", BY_VALUE_RECORD,
                               *token_args(label, "-pkcs11-by-value", module=FILTER), env=filtered(words))
    check(status == 0 and before_record_line(out).endswith(f"Key HSM : {TOKEN}/{label}  KCV {AES_PAIR_KCV} ok  by value\n"),
          f"by value, {label}, asked: status {status}, {out!r}, {err!r}")
    check(reader(label).get("key") is not None, f"by value, {label}, asked: the key is not on the token")
    last = json.loads(open(BY_VALUE_RECORD).read().splitlines()[-1])
    check((last.get("hsm_entry"), last.get("status")) == ("value", 0), f"by value, {label}: record {last}")
# A key that went in by unwrapping is recorded so too.
status, out, err = combine(AES_PAIR, "-key-type", "AES", "-record", BY_VALUE_RECORD, *token_args("unwrapped entry"))
last = json.loads(open(BY_VALUE_RECORD).read().splitlines()[-1])
check(status == 0 and last.get("hsm_entry") == "unwrap", f"unwrapped entry: status {status}, record {last}, {err!r}")

# -pkcs11-list: each slot, and its token as pykcs11 reads it; nothing else is done. Given
# with anything but -pkcs11-module, or without it, it is an option error.
slots = json.loads(subprocess.run([sys.executable, __file__, "--slots"], capture_output=True, text=True,
                                  check=True).stdout)
check(any(slot.get("label") == TOKEN for slot in slots), f"pykcs11 sees no token {TOKEN}: {slots}")
want = ""
for slot in slots:
    if not slot["present"]:
        want += f"Slot {slot['slot']} : no token\n"
        continue
    want += f"Slot {slot['slot']} : " + (f'"{slot["label"]}"' if slot["initialised"] else "not initialised")
    want += f'  manufacturer "{slot["manufacturer"]}"  model "{slot["model"]}"  serial "{slot["serial"]}"\n'
done = subprocess.run([PROGRAM, "-pkcs11-module", MODULE, "-pkcs11-list"], capture_output=True, text=True)
check((done.returncode, done.stdout, done.stderr) == (0, want, ""),
      f"-pkcs11-list: status {done.returncode}, {done.stdout!r}, {done.stderr!r}; pykcs11 reads {want!r}")
for args in (["-pkcs11-list"], ["-pkcs11-list", "-pkcs11-module", MODULE, "-pkcs11-token", TOKEN],
             ["-pkcs11-module", MODULE, "-pkcs11-list", "A.txt"]):
    done = subprocess.run([PROGRAM, *args], capture_output=True, text=True)
    check(done.returncode == 2 and done.stderr.startswith(
        "token list (-pkcs11-list) needs -pkcs11-module and takes no other option or file\n"),
        f"{args}: status {done.returncode}, {done.stderr[:200]!r}")


class Terminal:
    """The program on a pseudo-terminal, its controlling terminal; standard input from
    `stdin_file` when given."""

    def __init__(self, argv, stdin_file=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            if stdin_file:
                fd = os.open(stdin_file, os.O_RDONLY)
                os.dup2(fd, 0)
            os.execv(argv[0], argv)
        self.seen = b""

    def read_until(self, text):
        deadline = time.monotonic() + TIMEOUT
        while text.encode() not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise TimeoutError(f"waited for {text!r}; the terminal shows:\n{self.seen.decode(errors='replace')}")
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise EOFError(f"ended before {text!r}; the terminal shows:\n{self.seen.decode(errors='replace')}")
            self.seen += chunk

    def echo_on(self):
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def finish(self):
        while True:
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.seen += chunk
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)


# The PIN at a terminal: standard input's when the components come from a file, the
# controlling terminal's when they are piped in.
components_file = private_file("components", "\n".join(AES_PAIR) + "\n")
for label, stdin_file, operands in [("typed pin", None, [components_file]), ("tty pin", components_file, [])]:
    t = Terminal([PROGRAM, "-key-type", "AES"] + token_args(label) + operands, stdin_file)
    t.read_until(f'PIN of token "{TOKEN}": ')
    check(not t.echo_on(), f"{label}: echo on at the PIN prompt")
    os.write(t.fd, PIN.encode() + b"\r")
    status = t.finish()
    shown = t.seen.decode(errors="replace")
    check(status == 0, f"{label}: status {status}: {shown!r}")
    check(PIN not in shown, f"{label}: the PIN was echoed")
    check(f"Key HSM : {TOKEN}/{label}  KCV" in shown, f"{label}: {shown!r}")
    check(t.echo_on(), f"{label}: echo left off")

# Ctrl-C at the PIN prompt: the run ends, the echo is back on, nothing is loaded.
t = Terminal([PROGRAM, "-key-type", "AES"] + token_args("interrupted", components_file))
t.read_until(f'PIN of token "{TOKEN}": ')
os.write(t.fd, PIN[:3].encode() + b"\x03")
status = t.finish()
check(status != 0, f"Ctrl-C: status {status}")
check(t.echo_on(), "Ctrl-C: echo left off")
check("interrupted" not in reader()["objects"], "Ctrl-C: a key was loaded")

# What crosses the module's interface, as the filter logs every byte string each call
# passes in (KEYSPLIT_FILTER_ARGS): loading by unwrapping, the key's bytes never do (the
# token's public key is read, the key OAEP-encrypted on the host, then C_UnwrapKey); by
# value they do, in C_CreateObject, which shows the log can see them.
for label, key_type, length, words, entry in [("args aes", "AES", 32, "", "unwrapping"),
                                              ("args des", "DES", 24, "", "unwrapping"),
                                              ("args by value", "AES", 16, "no-unwrap", "value")]:
    components = [os.urandom(length).hex().upper() for _ in range(2)]
    key = xor(components)
    if key_type == "DES":  # the token holds it in odd parity
        key = bytes(b ^ (1 - bin(b).count("1") % 2) for b in key)
    log = f"{work}/arguments"
    env = dict(filtered(words), KEYSPLIT_FILTER_ARGS=log)
    by_value = ["-pkcs11-by-value"] if entry == "value" else []
    status, out, err = combine(components, "-key-type", key_type, *token_args(label, *by_value, module=FILTER),
                               env=env)
    check(status == 0 and out.endswith(f"  by {entry}\n"), f"{label}: status {status}, {out!r} {err!r}")
    calls = open(log).read().splitlines()
    os.remove(log)
    with_key = sorted({c.split()[0] for c in calls if key.hex().upper() in c})
    if entry == "unwrapping":
        check(with_key == [], f"{label}: the key's bytes passed into the module in {with_key}")
        check(any(c.startswith("C_UnwrapKey ") for c in calls) and not any(c.startswith("C_Encrypt ") and
              len(c.split()[1]) > 32 for c in calls), f"{label}: no C_UnwrapKey, or C_Encrypt of more than a block")
    else:
        check(with_key == ["C_CreateObject"], f"{label}: the key's bytes by value seen in {with_key}")

# A run without -pkcs11-module loads nothing of PKCS#11: not linked, not opened. The same
# look at a run with it finds the module, so that the look can fail.
LOADED_NAMES = ("softhsm", "p11-kit", "pkcs11")
linked = subprocess.run(["ldd", PROGRAM], capture_output=True, text=True).stdout
check(not any(n in linked for n in LOADED_NAMES), f"the program links a PKCS#11 library:\n{linked}")
for args, pin_file, should in [(["-key-type", "AES"], None, False),
                               (["-key-type", "AES"] + token_args("traced"), PIN_FILE, True)]:
    env = dict(os.environ, LD_DEBUG="files", LD_DEBUG_OUTPUT=f"{work}/ld")
    argv = [PROGRAM, *args] + (["-pkcs11-pin-file", pin_file] if pin_file else [])
    subprocess.run(argv, input="\n".join(AES_PAIR) + "\n", capture_output=True, text=True, env=env)
    trace = "".join(open(f"{work}/{n}").read() for n in os.listdir(work) if n.startswith("ld."))
    for n in os.listdir(work):
        if n.startswith("ld."):
            os.remove(f"{work}/{n}")
    opened = any(n in line.split("file=", 1)[1].split()[0] for line in trace.splitlines() if "file=" in line
                 for n in LOADED_NAMES)
    check(opened == should, f"{args}: PKCS#11 library opened: {opened}")

shutil.rmtree(work)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
