#!/usr/bin/env bash
# Checks that runs of keysplit-combine of every kind leave neither the components nor the key
# in memory at exit: not their bytes, and not the hexadecimal text they were read as.
#
# Each run is judged by tools/secret_residue_check.sh: stopped at its exit_group system call
# (after everything it held has been released), its core-file limit must be 0, the process
# not dumpable, the secret pool locked and left out of core dumps, and the memory that can
# hold run-time data is searched for each component and for the key, in binary and as
# hexadecimal text in either case. The components are drawn at random for every run. A run
# with -kbpk-file @KBPK reads the key block protection key from a private file made here,
# and memory is searched for the KBPK too. A run with @TOKEN loads the key into a SoftHSMv2
# token made here, whose PIN it reads from a private file (drawn at random too): memory is
# searched for the PIN as well, and the token's module is in the process, judged with it. A
# run with @WRAP wraps the key for a cloud service (-wrap-for) with a fresh AES key, which
# memory is searched for too (the file's OAEP part opened with the wrapping key's private half),
# and so is the OAEP encoding of that key (the same part raised to the private exponent).
#   combine_secret_residue_test.sh <program, built without sanitizers>
set -euo pipefail

# The secrets of a finished run, for the check's --secrets: the components it read (one per
# line of its standard input) and the key they form, which must be the key it printed, if it
# printed one. For -receipt, the one component of its form.
if [[ ${1:-} == --list-secrets ]]; then
  exec python3 - "$2" "$RESIDUE_INPUT" "$RESIDUE_OUTPUT" <<'PY'
import sys
args, input_file, report_file = sys.argv[1:]
report = open(report_file).read()
lines = open(input_file).read().splitlines()
if '-receipt' in args.split():
    # One component, as its form gives it: it must have been confirmed, and there is no key.
    if not any(line.startswith('  A KCV : ') and line.endswith('  ok') for line in report.splitlines()):
        print('the receipt confirmed nothing:\n' + report, file=sys.stderr)
        sys.exit(2)
    part = [line[10:].replace(' ', '') for line in lines if line.startswith('  A Part: ')][0]
    print(part, 'component A')
    sys.exit(0)
if 'Key KCV : ' not in report:
    print('the run printed no key check value:\n' + report, file=sys.stderr)
    sys.exit(2)
parts = [bytes.fromhex(line) for line in lines]
key = bytearray(len(parts[0]))
for p in parts:
    key = bytearray(a ^ b for a, b in zip(key, p))
if '-parity odd' in args:  # the formed key is set to odd parity
    key = bytearray(b ^ (1 - bin(b).count('1') % 2) for b in key)
printed = [line[10:] for line in report.splitlines() if line.startswith('Key     : ')]
if printed and printed[0] != key.hex().upper():
    print('the key searched for is not the key printed', file=sys.stderr)
    sys.exit(2)
for i, p in enumerate(parts):
    print(p.hex().upper(), 'component', chr(65 + i))
print(key.hex().upper(), 'key')
words = args.split()
if '-kbpk-file' in words:
    if 'Key TR31: ' not in report:
        print('the run printed no key block:\n' + report, file=sys.stderr)
        sys.exit(2)
    print(open(words[words.index('-kbpk-file') + 1]).read().strip(), 'KBPK')
if '-pkcs11-pin-file' in words:
    if 'Key HSM : ' not in report:
        print('the run loaded no key into the token:\n' + report, file=sys.stderr)
        sys.exit(2)
    print(open(words[words.index('-pkcs11-pin-file') + 1], 'rb').read().strip().hex().upper(), 'PIN')
if '-wrap-out' in words:
    # The fresh AES key the run drew, from the file's OAEP part opened with the wrapping
    # key's private half (RSA-3072), beside it as .key; the .byok file's in base64url JSON.
    import base64, json
    import subprocess
    public = words[words.index('-wrap-key') + 1]
    wrapped = open(words[words.index('-wrap-out') + 1], 'rb').read()
    md = 'sha256'
    if 'azure-mhsm' in words:
        text = json.loads(wrapped)['ciphertext']
        wrapped, md = base64.urlsafe_b64decode(text + '=' * (-len(text) % 4)), 'sha1'
    fresh = subprocess.run(['openssl', 'pkeyutl', '-decrypt', '-inkey', public[:-4] + '.key', '-pkeyopt',
                            'rsa_padding_mode:oaep', '-pkeyopt', 'rsa_oaep_md:' + md, '-pkeyopt',
                            'rsa_mgf1_md:' + md], input=wrapped[:384], capture_output=True).stdout
    if 'Key wrap: ' not in report or len(fresh) != 32:
        print('the run wrapped no key with a fresh AES key:\n' + report, file=sys.stderr)
        sys.exit(2)
    print(fresh.hex().upper(), 'fresh AES key')
    # The OAEP encoding of the fresh key, as libcrypto held it before the RSA operation: the
    # file's OAEP part raised to the private exponent, with no padding removed.
    encoded = subprocess.run(['openssl', 'pkeyutl', '-decrypt', '-inkey', public[:-4] + '.key', '-pkeyopt',
                              'rsa_padding_mode:none'], input=wrapped[:384], capture_output=True).stdout
    if len(encoded) != 384 or encoded[0] != 0:
        print('the OAEP part did not open to an encoded message', file=sys.stderr)
        sys.exit(2)
    print(encoded.hex().upper(), 'OAEP-encoded message')
PY
fi

program=$1
check=$(dirname "$0")/../tools/secret_residue_check.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Not in the environment: the program's copy of it would be found in memory.
(umask 077 && python3 -c 'import os; print(os.urandom(32).hex().upper())' >"$work/kbpk")
# The token: SOFTHSM2_CONF names no secret. Its PIN goes only to softhsm2-util's arguments,
# in another process.
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
(umask 077 && python3 -c 'import secrets; print(secrets.token_urlsafe(18))' >"$work/pin")
softhsm2-util --init-token --free --label Residue --so-pin "$(python3 -c 'import secrets; print(secrets.token_hex(8))')" \
  --pin "$(cat "$work/pin")" >/dev/null
# The wrapping key of -wrap-for: its private half opens the file, for the fresh AES key.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$work/wrap.key" 2>/dev/null
openssl pkey -in "$work/wrap.key" -pubout -out "$work/wrap.pem"
token="-pkcs11-module /usr/lib/softhsm/libsofthsm2.so -pkcs11-token Residue -pkcs11-pin-file $work/pin -pkcs11-label"

# components BYTES COUNT [odd|form]: COUNT random components of BYTES bytes, one a line, in
# odd parity with `odd`; with `form`, one double-length DES component as a form gives it to
# its custodian, a Part line and its KCV (pycryptodome, which Debian's /usr/bin/python3 has:
# a zero block under Triple DES).
components() {
  /usr/bin/python3 - "$@" <<'PY'
import os, sys
size, count = int(sys.argv[1]), int(sys.argv[2])
for _ in range(count):
    c = bytearray(os.urandom(size))
    if sys.argv[3:] == ['odd']:
        c = bytearray(b ^ (1 - bin(b).count('1') % 2) for b in c)
    if sys.argv[3:] == ['form']:
        from Cryptodome.Cipher import DES3
        kcv = DES3.new(DES3.adjust_key_parity(bytes(c)), DES3.MODE_ECB).encrypt(bytes(8))[:3]
        hexed = c.hex().upper()
        print('  A Part: ' + ' '.join(hexed[i:i + 4] for i in range(0, len(hexed), 4)))
        print('  A KCV : ' + kcv.hex().upper())
    else:
        print(c.hex().upper())
PY
}

status=0
while IFS="|" read -r args shape; do
  args=${args//@KBPK/$work/kbpk}
  args=${args//@TOKEN/$token}
  args=${args//@WRAP/-wrap-key $work/wrap.pem -wrap-out $work/wrapped.$RANDOM}
  # shellcheck disable=SC2086 # the shape is a word list
  input=$(components $shape)
  echo "keysplit-combine $args  <<< ${input//$'\n'/ }"
  # shellcheck disable=SC2086 # the rows are word lists
  "$check" --stdin "$input" --secrets "$(printf '%q ' "$0" --list-secrets "$args")" "$program" $args || status=1
done <<'ROWS'
-key-type DES -parts 3 -print-key|16 3
-key-type AES -output-range 4 -print-key|32 2
-key-type aes -kcv-method ECB -block-mode CBC -output-range -3|16 3
-key-type DES -parity odd -zero-secret -output-range 2,7 -print-key|24 3 odd
-key-type DES|8 2
-key-type AES -tr31 D0000K0AB00E0000 -kbpk-file @KBPK|32 2
-key-type DES -print-key -tr31 D0000P0TE00E0000 -kbpk-file @KBPK|16 2
-key-type AES @TOKEN aes|32 2
-key-type DES -tr31 D0000K0TB00E0000 -kbpk-file @KBPK @TOKEN des -pkcs11-usage wrap,unwrap|24 3
-key-type DES -receipt|16 1 form
-key-type AES -wrap-for gcp-kms @WRAP|32 2
-key-type AES -tr31 D0000K0AB00E0000 -kbpk-file @KBPK @TOKEN wrapped -wrap-for azure-mhsm -wrap-key-id kek @WRAP|16 3
ROWS
exit $status
