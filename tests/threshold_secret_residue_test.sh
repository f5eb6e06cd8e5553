#!/usr/bin/env bash
# Checks that threshold custody leaves no share, coefficient or key in memory at exit, raw,
# in hex or grouped as a form prints it: keysplit splitting a key it reads or draws (shares on
# standard output, or on forms, one sealed), and keysplit-combine forming a key from shares.
# The secrets are read back after each run: the shares and XOR components from the report or
# the forms, the key formed from them, and the Shamir coefficients interpolated from K shares
# (GF(2^8), 0x11d, here in Python of its own).
#   threshold_secret_residue_test.sh <source dir> <keysplit> <keysplit-combine> <keys dir>
set -euo pipefail

# --list-secrets FORMS_DIR KEYS_DIR: what a run showed or wrote, one secret a line.
if [[ ${1:-} == --list-secrets ]]; then
  forms=$2 keys=$3
  {
    cat "$RESIDUE_OUTPUT" "$RESIDUE_INPUT"
    for letter in A B C D E; do
      if [[ -f $forms/$letter.txt.asc ]]; then
        copy=$(mktemp -d)
        cp -r "$keys/rsa/." "$copy"  # the sealed forms of these runs are A's, to the rsa key
        GNUPGHOME=$copy gpg --batch --quiet --no-tty --decrypt "$forms/$letter.txt.asc"
        GNUPGHOME=$copy gpgconf --kill gpg-agent 2>/dev/null || true
        rm -rf "$copy"
      elif [[ -f $forms/$letter.txt ]]; then
        cat "$forms/$letter.txt"
      fi
    done
  } | python3 -c '
import re, sys

def mul(a, b):
    p = 0
    for _ in range(8):
        if b & 1:
            p ^= a
        a = ((a << 1) ^ 0x11D) if a & 0x80 else a << 1
        b >>= 1
    return p

def inv(a):
    return next(b for b in range(1, 256) if mul(a, b) == 1)

text = sys.stdin.read()
scheme = re.search(r"^(?:Scheme  :|# Scheme:) +(\w+), any (\d) of (\d)$", text, re.M)
if not scheme:
    sys.exit("no Scheme line in the run output or its forms")
k = int(scheme.group(2))
values, current = {}, None
for line in text.splitlines():
    m = re.match(r"^  ([A-I]) Share: (.*)$", line) or re.match(r"^ *(\d+) Part: (.*)$", line)
    if m:
        current = m.group(1)
        values[current] = m.group(2).replace(" ", "")
    elif current and re.match(r"^ {10,11}[0-9A-F]", line):
        values[current] += line.strip().replace(" ", "")
    else:
        current = None
for name, value in values.items():
    print(value, "share or component", name)
if scheme.group(1) == "xor":
    key = bytes(len(values["1"]) // 2)
    for value in values.values():
        key = bytes(a ^ b for a, b in zip(key, bytes.fromhex(value)))
    print(key.hex().upper(), "key")
    sys.exit(0)
# Shamir: the polynomial through the first K shares, each coefficient by Lagrange.
points = sorted((ord(l) - 64, bytes.fromhex(v)) for l, v in values.items())[:k]
if len(points) < k:
    sys.exit("fewer than K shares to interpolate")
length = len(points[0][1])
coefficients = [bytearray(length) for _ in range(k)]
for i, (xi, yi) in enumerate(points):
    # The basis polynomial of share i, as coefficients: prod (x - xj) / (xi - xj).
    basis, denominator = [1], 1  # coefficients from x^0 up
    for j, (xj, _) in enumerate(points):
        if j != i:
            product = [0] * (len(basis) + 1)
            for t, c in enumerate(basis):  # times (x + xj): minus is plus in GF(2^8)
                product[t] ^= mul(c, xj)
                product[t + 1] ^= c
            basis = product
            denominator = mul(denominator, xi ^ xj)
    scale = inv(denominator)
    for power in range(k):
        c = mul(basis[power], scale) if power < len(basis) else 0
        for b in range(length):
            coefficients[power][b] ^= mul(yi[b], c)
# Where the run was given the key or printed it, the interpolation must have found it.
known = re.findall(r"^(?:Key     : )?([0-9A-F]{32})$", text, re.M)
if known and bytes(coefficients[0]).hex().upper() not in known:
    sys.exit("the key interpolated is not the key the run was given or printed")
print(bytes(coefficients[0]).hex().upper(), "key")
for power in range(1, k):
    print(bytes(coefficients[power]).hex().upper(), "coefficient of x^%d" % power)
'
  exit 0
fi

source_dir=$1
keysplit=$2
combine=$3
keys=$4
check=$source_dir/tools/secret_residue_check.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
key=$(python3 -c 'import os; print(os.urandom(16).hex().upper())')

status=0
run() { # PROGRAM STDIN ARGS...
  local program=$1 stdin=$2
  shift 2
  rm -rf "$work/forms"
  mkdir -m 700 "$work/forms"
  local args=("${@//@FORMS@/$work/forms}")
  args=("${args[@]//@KEYS@/$keys}")
  echo "$(basename "$program") ${args[*]}"
  "$check" --stdin "$stdin" --secrets "$(printf '%q ' bash "$0" --list-secrets "$work/forms" "$keys")" \
    "$program" "${args[@]}" || status=1
}
run "$keysplit" "$key" -threshold 2 -parts 3 -input - -key-type AES
run "$keysplit" "" -threshold 3 -parts 5 -generate 32 -key-type AES -forms @FORMS@ -recipient A=@KEYS@/rsa.pgp
run "$keysplit" "" -threshold 2 -parts 3 -scheme xor -generate 16 -key-type DES -forms @FORMS@
# keysplit-combine forms the key from three of five shares, typed as keysplit's report lines.
shares=$("$keysplit" -threshold 3 -parts 5 -input "$key" -key-type AES | grep -v '^  [BD] ')
run "$combine" "$shares" -key-type AES -print-key
exit $status
