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
one whose KCV is wrong (the object must be destroyed), and one whose login is slow enough to
be interrupted: Ctrl-C then ends the run only after the session is closed and C_Finalize
called, with nothing loaded.

usage: combine_pkcs11_test.py path/to/keysplit-combine path/to/libpkcs11_filter.so
       combine_pkcs11_test.py --read TOKEN PIN [LABEL]   (the reader, run by the test)
       combine_pkcs11_test.py --data TOKEN PIN LABEL     (a data object put on the token)
"""
import fcntl
import json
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
                 "CKA_DERIVE", "CKA_ID", "CKA_VALUE_LEN", "CKA_CHECK_VALUE"]
        values = session.getAttributeValue(o, [getattr(P, n) for n in names])
        attrs = dict(zip(names, values))
        attrs["CKA_CLASS"] = P.CKO[attrs["CKA_CLASS"]]
        attrs["CKA_KEY_TYPE"] = P.CKK[attrs["CKA_KEY_TYPE"]]
        attrs["CKA_ID"] = bytes(attrs["CKA_ID"]).hex().upper()
        attrs["CKA_CHECK_VALUE"] = bytes(attrs["CKA_CHECK_VALUE"] or []).hex().upper()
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


if len(sys.argv) >= 4 and sys.argv[1] == "--read":
    read_token(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    sys.exit(0)
if len(sys.argv) == 5 and sys.argv[1] == "--data":
    add_data_object(sys.argv[2], sys.argv[3], sys.argv[4])
    sys.exit(0)

from Cryptodome.Cipher import AES, DES3  # noqa: E402  (the reader needs no pycryptodome)

PROGRAM = os.path.abspath(sys.argv[1])
FILTER = os.path.abspath(sys.argv[2])
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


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


# Each key type from piped components: the object, its attributes, and its KCV three ways.
USAGES = ["CKA_ENCRYPT", "CKA_DECRYPT", "CKA_WRAP", "CKA_UNWRAP", "CKA_SIGN", "CKA_VERIFY", "CKA_DERIVE"]
EFTLAB = ["3B577FB3FD756DDFE62F6B52751580E0", "D9CDE338A104A789859E76150B543251", "1032D0581A31D64FADD08991945E0D3E"]
LOADS = [
    # label, key type, components, usage, key type on the token, id, how it enters
    ("aes128", "AES", [os.urandom(16).hex().upper() for _ in range(2)], "encrypt,decrypt", "CKK_AES", "", "unwrapping"),
    ("aes256", "AES", [os.urandom(32).hex().upper() for _ in range(3)], "encrypt,wrap,unwrap", "CKK_AES", "0A0B",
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
    status, out, err = combine(components, *args, env=filtered("no-unwrap"))
    check(status == 0 and err == "", f"{label}: status {status}, {err!r}")
    want = ecb_kcv(key_type, xor(components))
    if label.startswith("des2"):
        check(want == "DDA8BA", "pycryptodome disagrees with the published KCV DDA8BA")
    check(f"Key KCV : {want}\n" in out, f"{label}: the report's Key KCV is not {want}: {out!r}")
    check(out.endswith(f"Key HSM : {TOKEN}/{label}  KCV {want} ok  by {entry}\n"), f"{label}: last line {out!r}")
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
             "CKA_SENSITIVE": True, "CKA_EXTRACTABLE": False, "CKA_MODIFIABLE": False, "CKA_ID": key_id}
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
check(out.endswith(f"Key HSM : {TOKEN}/mac key  no KCV from the token (usage without encrypt)  by unwrapping\n"),
      f"sign,verify: last line {out!r}")
check("mac key" in reader()["objects"], "the key without a KCV was not kept")

# A load with -record: the entry names the token and the key's label, and says whether the
# token confirmed the KCV, from the token's answer and not from the words of a label; the
# file holds neither the PIN nor any 8 hex digits in a row of the key or its components.
RECORD = private_file("record.jsonl", "")
RECORDED = [
    # label, usage, whether the token confirms the KCV
    ("recorded", "encrypt,decrypt", True),
    ("said ok here", "sign,verify", False),
]
for label, usage, confirmed in RECORDED:
    components = [os.urandom(16).hex().upper() for _ in range(2)]
    status, out, err = combine(components, "-key-type", "AES", "-kcv-method", "ECB", "-record", RECORD,
                               *token_args(label, "-pkcs11-usage", usage))
    check(status == 0, f"record {label}: status {status}, {err!r}")
    with open(RECORD) as f:
        text = f.read()
    entry = json.loads(text.splitlines()[-1]) if text.strip() else {}
    want = {"hsm_token": TOKEN, "hsm_key_label": label, "hsm_kcv_confirmed": confirmed,
            "key_kcv": ecb_kcv("AES", xor(components)), "status": 0}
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
     PIN_FILE, AES_PAIR, f'no token labelled "Other" in PKCS#11 module "{MODULE}"'),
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
    ("wrong token KCV (CKA_CHECK_VALUE)", ["-key-type", "AES"] + token_args("new", module=FILTER), PIN_FILE, AES_PAIR,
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
    opened = any(n in line for line in trace.splitlines() if "file=" in line for n in LOADED_NAMES)
    check(opened == should, f"{args}: PKCS#11 library opened: {opened}")

shutil.rmtree(work)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
