#!/usr/bin/python3
"""keysplit-combine -wrap-for: the formed key wrapped for a cloud KMS or payment HSM service,
opened again by independent implementations, as each service's guide runs the steps forward:
- `openssl pkeyutl -decrypt` with the scheme's OAEP options (rsa_oaep_md and rsa_mgf1_md),
  then `openssl enc -d -id-aes256-wrap-pad -iv A65959A6` for the KWP part;
- pycryptodome's PKCS1_OAEP as a second oracle for every OAEP part;
- the .byok file parsed as JSON, its ciphertext base64url-decoded and opened the same way;
- the payment service's cryptogram read as hex.
The RSA keys and a small CA (root, intermediate, leaves with and without key encipherment,
an expired one) are made here with openssl. Every service takes each key type it takes and
refuses one it does not; each refusal (wrong root, expired leaf, RSA-1024, an EC key, a size
that is not the scheme's, an existing output file, ...) is one line, status 1 or 2, and no
file. One run delivers to -tr31, -pkcs11-module (SoftHSMv2) and -wrap-for together, and is
recorded; a run without -wrap-for loads no libcrypto.

usage: combine_wrap_test.py path/to/keysplit-combine
"""
import base64
import hashlib
import json
import os
import re
import stat
import subprocess
import sys
import tempfile

from Cryptodome.Cipher import PKCS1_OAEP
from Cryptodome.Hash import SHA1, SHA256, SHA512
from Cryptodome.PublicKey import RSA

program = os.path.abspath(sys.argv[1])
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


work = tempfile.mkdtemp(prefix="keysplit-wrap-")
os.chdir(work)


def sh(command):
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


for bits in (1024, 2048, 3072, 4096):
    sh(f"openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:{bits} -out rsa{bits}.key && "
       f"openssl pkey -in rsa{bits}.key -pubout -out rsa{bits}.pem && "
       f"openssl pkey -in rsa{bits}.key -pubout -outform DER | base64 -w0 > rsa{bits}.b64")
sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key && openssl pkey -in ec.key -pubout -out ec.pem")
x509 = "openssl x509 -req -sha256 -set_serial 0x0A1B2C"
sh("printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n' > ca.ext && "
   "printf 'keyUsage=critical,keyEncipherment\\n' > leaf.ext && "
   "printf 'keyUsage=critical,digitalSignature\\n' > signer.ext && "
   "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj /CN=Root -days 30 && "
   "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj /CN=Root -days 30 && "
   "openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj /CN=Intermediate && "
   f"{x509} -in inter.csr -CA root.pem -CAkey root.key -days 30 -extfile ca.ext -out inter.pem")
# A wrapping key with public exponent 3, which openssl makes when asked, and a leaf that is a CA.
sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 -out e3.key && "
   "openssl pkey -in e3.key -pubout -out e3.pem && "
   "printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyEncipherment,keyCertSign\\n' > ca_leaf.ext")
for name, key, days, ext in [("leaf2048", "rsa2048", 30, "leaf"), ("leaf3072", "rsa3072", 30, "leaf"),
                             ("expired", "rsa2048", -1, "leaf"), ("signer", "rsa2048", 30, "signer"),
                             ("ca_leaf", "rsa2048", 30, "ca_leaf")]:
    sh(f"openssl req -new -key {key}.key -out {name}.csr -subj /O=Payments/CN={name} && "
       f"{x509} -in {name}.csr -CA inter.pem -CAkey inter.key -days {days} -extfile {ext}.ext -out {name}.crt && "
       f"cat {name}.crt inter.pem > {name}.pem && base64 -w0 {name}.pem > {name}.b64")

HASHES = {"sha1": SHA1, "sha256": SHA256, "sha512": SHA512}


def oaep_open(private, md, data):
    """The OAEP part opened by openssl and by pycryptodome; they must agree."""
    with open("part", "wb") as f:
        f.write(data)
    opened = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", private, "-pkeyopt", "rsa_padding_mode:oaep",
                             "-pkeyopt", f"rsa_oaep_md:{md}", "-pkeyopt", f"rsa_mgf1_md:{md}", "-in", "part"],
                            capture_output=True).stdout
    with open(private) as f:
        second = PKCS1_OAEP.new(RSA.import_key(f.read()), hashAlgo=HASHES[md]).decrypt(data)
    if opened != second:
        fail(f"openssl and pycryptodome open {md} OAEP differently")
    return opened


def kwp_open(kek, data):
    with open("part", "wb") as f:
        f.write(data)
    return subprocess.run(["openssl", "enc", "-d", "-id-aes256-wrap-pad", "-iv", "A65959A6", "-K", kek.hex(),
                           "-in", "part"], capture_output=True).stdout


def components(key_type, length):
    """Two random components of `length` bytes, and their key."""
    a, b = os.urandom(length), os.urandom(length)
    return [a, b], bytes(x ^ y for x, y in zip(a, b))


def run(args, parts, key_type):
    piped = "".join(p.hex().upper() + "\n" for p in parts)
    return subprocess.run([program, "-key-type", key_type] + args, input=piped, capture_output=True, text=True)


def unwrapped(service, scheme, private, content, modulus_bytes):
    """The key as the service opens the file."""
    md = {"aws-kms": {"RSAES_OAEP_SHA_256": "sha256", "RSAES_OAEP_SHA_1": "sha1"},
          "azure-mhsm": {"CKM_RSA_AES_KEY_WRAP": "sha1"},
          "aws-payment-cryptography": {"RSA_OAEP_SHA_256": "sha256", "RSA_OAEP_SHA_512": "sha512"}}.get(service, {})
    if service == "gcp-kms":
        md = {scheme: "sha1" if "_SHA1" in scheme else "sha256"}
    data = content
    if service == "azure-mhsm":
        byok = json.loads(content)
        expected = {"kid": "https://ceremony.managedhsm.azure.net/keys/kek/0123", "alg": "dir",
                    "enc": "CKM_RSA_AES_KEY_WRAP"}
        if byok.get("schema_version") != "1.0.0" or byok.get("header") != expected or \
                not byok.get("generator", "").startswith("keysplit-combine "):
            fail(f"the .byok file's fields: {byok!r}")
        text = byok["ciphertext"]
        if re.search(r"[^A-Za-z0-9_-]", text):
            fail("the .byok ciphertext is not base64url without padding")
        data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if service == "aws-payment-cryptography":
        if not re.fullmatch(rb"[0-9A-F]+\n", content):
            fail("the cryptogram is not upper-case hex and a line feed")
        data = bytes.fromhex(content.decode().strip())
    if service == "azure-mhsm" or scheme.endswith("_AES_256"):
        aes = oaep_open(private, md[scheme], data[:modulus_bytes])
        return kwp_open(aes, data[modulus_bytes:]) if len(aes) == 32 else b""
    if len(data) != modulus_bytes:
        fail(f"{service} {scheme}: {len(data)} bytes, not the modulus's {modulus_bytes}")
    return oaep_open(private, md[scheme], data)


KEY_ID = ["-wrap-key-id", "https://ceremony.managedhsm.azure.net/keys/kek/0123"]
# service, scheme (None: the default), -wrap-key, its private key and size, extra options,
# key type and length.
accepted = [
    ("aws-kms", None, "rsa2048.b64", "rsa2048", [], "AES", 32),
    ("aws-kms", "RSAES_OAEP_SHA_1", "rsa4096.pem", "rsa4096", [], "AES", 32),
    ("gcp-kms", None, "rsa3072.pem", "rsa3072", [], "AES", 32),
    ("gcp-kms", "RSA_OAEP_4096_SHA1_AES_256", "rsa4096.pem", "rsa4096", [], "AES", 16),
    ("gcp-kms", "RSA_OAEP_3072_SHA256", "rsa3072.pem", "rsa3072", [], "AES", 16),
    ("azure-mhsm", None, "rsa2048.pem", "rsa2048", KEY_ID, "AES", 16),
    ("azure-mhsm", None, "rsa3072.pem", "rsa3072", KEY_ID, "AES", 24),
    ("azure-mhsm", None, "rsa4096.pem", "rsa4096", KEY_ID, "AES", 32),
    ("aws-payment-cryptography", None, "leaf2048.b64", "rsa2048", ["-wrap-ca", "root.pem"], "DES", 16),
    ("aws-payment-cryptography", "RSA_OAEP_SHA_512", "leaf2048.pem", "rsa2048", ["-wrap-ca", "root.pem"], "DES", 24),
    ("aws-payment-cryptography", None, "leaf3072.pem", "rsa3072", ["-wrap-ca", "root.pem"], "AES", 16),
]
for n, (service, scheme, public, private, extra, key_type, length) in enumerate(accepted):
    out = f"wrapped{n}"
    parts, key = components(key_type, length)
    args = ["-wrap-for", service, "-wrap-key", public, "-wrap-out", out] + extra
    args += ["-wrap-scheme", scheme] if scheme else []
    done = run(args, parts, key_type)
    case = f"{service} {scheme or '(default)'} {key_type}-{8 * length}"
    if done.returncode != 0 or not os.path.exists(out):
        fail(f"{case}: status {done.returncode}, {done.stderr.strip()}")
        continue
    content = open(out, "rb").read()
    scheme = scheme or {"aws-kms": "RSAES_OAEP_SHA_256", "gcp-kms": "RSA_OAEP_3072_SHA256_AES_256",
                        "azure-mhsm": "CKM_RSA_AES_KEY_WRAP", "aws-payment-cryptography": "RSA_OAEP_SHA_256"}[service]
    last = done.stdout.splitlines()[-1]
    # The wrapping key's fingerprint: the SHA-256 of its SubjectPublicKeyInfo as openssl writes it.
    spki = subprocess.run(["openssl", "pkey", "-in", private + ".key", "-pubout", "-outform", "DER"],
                          capture_output=True, check=True).stdout
    if last != (f"Key wrap: {service} {scheme} -> {out}  SHA-256 {hashlib.sha256(content).hexdigest()}  "
                f"wrapping key SHA-256 {hashlib.sha256(spki).hexdigest()}"):
        fail(f"{case}: the report's last line is {last!r}")
    if stat.S_IMODE(os.stat(out).st_mode) != 0o600:
        fail(f"{case}: the file's mode is {oct(os.stat(out).st_mode)}")
    bits = int(private[3:])
    if unwrapped(service, scheme, private + ".key", content, bits // 8) != key:
        fail(f"{case}: the file does not open to the formed key")

# Refusals: nothing written, one line. Those the options, the files or -key-type give come
# before any component is read (status 2 for an option error, said before the usage, else 1).
open("taken", "w").close()
PAYMENT = ["-wrap-for", "aws-payment-cryptography", "-wrap-out", "refused"]
refused = [
    (["-wrap-for", "aws-kms", "-wrap-key", "rsa2048.pem", "-wrap-out", "refused"], "AES", 16, 1,
     "key wrap (-wrap-for): aws-kms takes AES-256 keys only, not AES-128"),
    (["-wrap-for", "aws-kms", "-wrap-key", "rsa2048.pem", "-wrap-out", "refused"], "DES", 16, 1,
     "key wrap (-wrap-for): aws-kms takes AES-256 keys only, not DES"),
    (["-wrap-for", "gcp-kms", "-wrap-key", "rsa3072.pem", "-wrap-out", "refused"], "AES", 24, 1,
     "key wrap (-wrap-for): gcp-kms takes AES-128 and AES-256 keys only, not AES-192"),
    (["-wrap-for", "azure-mhsm", "-wrap-key", "rsa2048.pem", "-wrap-out", "refused"] + KEY_ID, "DES", 24, 1,
     "key wrap (-wrap-for): azure-mhsm takes AES-128, AES-192 and AES-256 keys only, not DES"),
    (PAYMENT + ["-wrap-key", "leaf2048.pem", "-wrap-ca", "root.pem"], "AES", 16, 1,
     "key wrap (-wrap-for): aws-payment-cryptography takes AES-128 under RSA-3072 or larger only, not under RSA-2048"),
    (PAYMENT + ["-wrap-key", "leaf3072.pem", "-wrap-ca", "root.pem"], "AES", 32, 1,
     "key wrap (-wrap-for): aws-payment-cryptography takes TDES 2-key and 3-key keys, and AES-128 under RSA-3072 or "
     "larger, only, not AES-256"),
    (PAYMENT + ["-wrap-key", "leaf2048.pem", "-wrap-ca", "other.pem"], "DES", 16, 1,
     "wrapping key certificate (-wrap-key): does not chain to the CA: unable to get local issuer certificate"),
    (PAYMENT + ["-wrap-key", "expired.pem", "-wrap-ca", "root.pem"], "DES", 16, 1,
     "wrapping key certificate (-wrap-key): does not chain to the CA: certificate has expired"),
    (PAYMENT + ["-wrap-key", "signer.pem", "-wrap-ca", "root.pem"], "DES", 16, 1,
     "wrapping key certificate (-wrap-key): lacks key encipherment use"),
    (PAYMENT + ["-wrap-key", "leaf2048.pem", "-wrap-ca", "rsa2048.pem"], "DES", 16, 1,
     "CA (-wrap-ca): no certificate in PEM"),
    (PAYMENT + ["-wrap-key", "ca_leaf.pem", "-wrap-ca", "root.pem"], "DES", 16, 1,
     "wrapping key certificate (-wrap-key): is a CA certificate (CA:TRUE), not a leaf"),
    (PAYMENT + ["-wrap-key", "root.pem", "-wrap-ca", "root.pem"], "DES", 16, 1,
     "wrapping key certificate (-wrap-key): is its own root, not a certificate the CA issued"),
    (["-wrap-for", "aws-kms", "-wrap-key", "e3.pem", "-wrap-out", "refused"], "AES", 32, 1,
     "wrapping key (-wrap-key): public exponent 3 is under 65537"),
    (PAYMENT + ["-wrap-key", "leaf2048.pem"], "DES", 16, 2,
     "CA (-wrap-ca) not specified: aws-payment-cryptography's certificate is verified up to it"),
    (["-wrap-for", "aws-kms", "-wrap-key", "rsa1024.pem", "-wrap-out", "refused"], "AES", 32, 1,
     "wrapping key (-wrap-key): RSA-1024 is under 2048 bits"),
    (["-wrap-for", "aws-kms", "-wrap-key", "ec.pem", "-wrap-out", "refused"], "AES", 32, 1,
     "wrapping key (-wrap-key): not an RSA key"),
    (["-wrap-for", "gcp-kms", "-wrap-key", "rsa2048.pem", "-wrap-out", "refused"], "AES", 32, 1,
     "wrapping key (-wrap-key): RSA-2048, but RSA_OAEP_3072_SHA256_AES_256 is for RSA-3072"),
    (["-wrap-for", "gcp-kms", "-wrap-scheme", "RSA_OAEP_4096_SHA256", "-wrap-key", "rsa3072.pem", "-wrap-out",
      "refused"], "AES", 32, 1, "wrapping key (-wrap-key): RSA-3072, but RSA_OAEP_4096_SHA256 is for RSA-4096"),
    (["-wrap-for", "aws-kms", "-wrap-key", "rsa2048.pem", "-wrap-out", "taken"], "AES", 32, 1,
     'output file (-wrap-out) "taken" exists; nothing is written over'),
    (["-wrap-for", "aws-kms", "-wrap-scheme", "RSA_OAEP_SHA_256", "-wrap-key", "rsa2048.pem", "-wrap-out", "refused"],
     "AES", 32, 2, "scheme (-wrap-scheme) RSA_OAEP_SHA_256 is not one of aws-kms's: RSAES_OAEP_SHA_256, "
     "RSAES_OAEP_SHA_1"),
    (["-wrap-for", "aws-kms", "-wrap-key", "rsa2048.pem", "-wrap-out", "refused"] + KEY_ID, "AES", 32, 2,
     "key identifier (-wrap-key-id) is for azure-mhsm only"),
    (["-wrap-for", "azure-mhsm", "-wrap-key", "rsa2048.pem", "-wrap-out", "refused"], "AES", 32, 2,
     "key identifier (-wrap-key-id) not specified: azure-mhsm names the key-exchange key by it"),
    (["-wrap-key", "rsa2048.pem", "-wrap-out", "refused"], "AES", 32, 2,
     "key wrap options (-wrap-key, -wrap-out, -wrap-scheme, -wrap-key-id, -wrap-ca) need -wrap-for"),
    (["-wrap-for", "ibm-hpcs", "-wrap-key", "rsa2048.pem", "-wrap-out", "refused"], "AES", 32, 2,
     "service (-wrap-for) not supported (should be aws-kms, gcp-kms, azure-mhsm or aws-payment-cryptography)"),
]
for args, key_type, length, status, message in refused:
    parts, _ = components(key_type, length)
    done = run(args, parts, key_type)
    said = done.stderr.splitlines()[0] if done.stderr else ""
    if done.returncode != status or said != ("" if status == 2 else "keysplit-combine: ") + message or os.path.exists("refused"):
        fail(f"{' '.join(args)} ({key_type}-{8 * length}): status {done.returncode}, {said!r}, "
             f"file written: {os.path.exists('refused')}")
    if "KCV" in done.stdout and status == 2:
        fail(f"{' '.join(args)}: components read before the option error")
if open("taken", "rb").read() != b"":
    fail("the existing output file was written over")

# -wrap-for with -tr31 and -pkcs11-module in one run, recorded; a record that cannot be
# written removes the file.
os.mkdir("tokens")
with open("softhsm2.conf", "w") as f:
    f.write(f"directories.tokendir = {work}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")
os.environ["SOFTHSM2_CONF"] = f"{work}/softhsm2.conf"
sh("softhsm2-util --init-token --free --label Ceremony --so-pin 87654321 --pin 4711-ceremony")
for name, content in [("pin", "4711-ceremony\n"), ("kbpk", os.urandom(32).hex().upper() + "\n")]:
    with open(name, "w") as f:
        f.write(content)
    os.chmod(name, 0o600)
parts, key = components("AES", 32)
together = ["-tr31", "D0000K0AB00E0000", "-kbpk-file", "kbpk", "-pkcs11-module", "/usr/lib/softhsm/libsofthsm2.so",
            "-pkcs11-token", "Ceremony", "-pkcs11-label", "wrapped", "-pkcs11-pin-file", "pin",
            "-wrap-for", "aws-kms", "-wrap-key", "rsa2048.pem", "-wrap-out", "together"]
done = run(together + ["-record", "record.jsonl"], parts, "AES")
lines = done.stdout.splitlines()
# Each destination's line in the list's order, then the record's line for the minutes.
if done.returncode != 0 or len(lines) < 4 or not lines[-4].startswith("Key TR31: D") or \
        not lines[-3].startswith("Key HSM : Ceremony/wrapped  KCV ") or \
        not lines[-2].startswith("Key wrap: aws-kms ") or not lines[-1].startswith("Record  : record.jsonl line "):
    fail(f"-tr31, -pkcs11-module and -wrap-for together: status {done.returncode}, {done.stdout!r} {done.stderr!r}")
elif unwrapped("aws-kms", "RSAES_OAEP_SHA_256", "rsa2048.key", open("together", "rb").read(), 256) != key:
    fail("-tr31, -pkcs11-module and -wrap-for together: the file does not open to the key")
else:
    entry = json.loads(open("record.jsonl").read().splitlines()[-1])
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", "rsa2048.pem", "-outform", "DER"],
                         capture_output=True).stdout
    want = {"wrap_service": "aws-kms", "wrap_scheme": "RSAES_OAEP_SHA_256",
            "wrap_key_sha256": hashlib.sha256(der).hexdigest(), "wrap_file": "together",
            "wrap_file_sha256": hashlib.sha256(open("together", "rb").read()).hexdigest(), "hsm_token": "Ceremony"}
    got = {name: entry.get(name) for name in want}
    if got != want or "tr31_header" not in entry:
        fail(f"the record's fields: {got!r}")
parts, _ = components("DES", 16)
done = run(["-wrap-for", "aws-payment-cryptography", "-wrap-key", "leaf2048.pem", "-wrap-ca", "root.pem",
            "-wrap-out", "certified", "-record", "record.jsonl"], parts, "DES")
entry = json.loads(open("record.jsonl").read().splitlines()[-1])
if done.returncode != 0 or entry.get("wrap_certificate_subject") != "/O=Payments/CN=leaf2048" or \
        entry.get("wrap_certificate_serial") != "0A1B2C":
    fail(f"a certificate's subject and serial in the record: {done.stderr!r} {entry!r}")
# A record that takes the run's started line but not its ending: the file's last step fails.
# The file is removed, and the key already on the token destroyed. The started line's length
# comes from a run with the same arguments that is refused once it is written (its output
# file exists).
unrecorded = ["unrecorded" if word in ("wrapped", "together") else word for word in together]
with open("unrecorded", "w") as f:
    f.write("in the way")
refused = run(unrecorded + ["-record", "short.jsonl"], components("AES", 32)[0], "AES")
started = len(open("short.jsonl").read().splitlines()[0]) + 1
os.remove("unrecorded")
os.remove("short.jsonl")
done = subprocess.run(["prlimit", f"--fsize={started + 100}", program, "-key-type", "AES"] + unrecorded +
                      ["-record", "short.jsonl"],
                      input="".join(p.hex().upper() + "\n" for p in components("AES", 32)[0]),
                      capture_output=True, text=True)
if refused.returncode != 1 or done.returncode != 1 or os.path.exists("unrecorded") or \
        "File too large" not in done.stderr or not done.stderr.endswith("; the object was destroyed\n") or \
        len(open("short.jsonl").read().splitlines()) != 1:
    fail(f"a record that cannot be written: status {done.returncode}, file left: {os.path.exists('unrecorded')}, "
         f"{refused.stderr!r} {done.stderr!r}")

# libcrypto is opened only on the option's path, as the dynamic loader tells.
for args, loads in [([], False), (["-wrap-for", "aws-kms", "-wrap-key", "rsa2048.pem", "-wrap-out", "traced"], True)]:
    parts, _ = components("AES", 32)
    piped = "".join(p.hex().upper() + "\n" for p in parts)
    done = subprocess.run([program, "-key-type", "AES"] + args, input=piped, capture_output=True, text=True,
                          env=dict(os.environ, LD_DEBUG="files"))
    if done.returncode != 0 or ("libcrypto.so" in done.stderr) != loads:
        fail(f"libcrypto loaded {'without' if not loads else 'with'} -wrap-for: {not loads}")

subprocess.run(["rm", "-rf", work])
if not failures:
    print("every wrap opens to the key with openssl and pycryptodome; every refusal leaves no file")
sys.exit(1 if failures else 0)
