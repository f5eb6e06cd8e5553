#!/usr/bin/env bash
# Checks that a ceremony run of keysplit, a key drawn inside the program and handed out only
# as forms (some sealed to custodians' OpenPGP keys, some clear), leaves no piece of the key
# or of its parts in memory at exit. Nobody knows the key, so the secrets to search for are
# read back from the forms after the run: the sealed ones opened with gpg under their
# custodian's home, the parts taken from their Part lines, the key as their XOR.
#   forms_secret_residue_test.sh <source dir> <plain program> <dir of make_openpgp_keys.sh>
set -euo pipefail

# --list-secrets FORMS_DIR KEYS_DIR: the parts on the forms in FORMS_DIR and the key they
# form, one a line as the check's --secrets wants them.
if [[ ${1:-} == --list-secrets ]]; then
  forms=$2 keys=$3
  for letter in A B C; do
    if [[ -f $forms/$letter.txt.asc ]]; then
      # The sealed forms of these runs are A's (rsa) and B's (cv25519).
      home=rsa
      [[ $letter == B ]] && home=cv25519
      # A copy of the home, so that the agent gpg starts leaves no socket in the shared one.
      copy=$(mktemp -d)
      cp -r "$keys/$home/." "$copy"
      GNUPGHOME=$copy gpg --batch --quiet --no-tty --decrypt "$forms/$letter.txt.asc"
      GNUPGHOME=$copy gpgconf --kill gpg-agent 2>/dev/null || true
      rm -rf "$copy"
    elif [[ -f $forms/$letter.txt ]]; then
      cat "$forms/$letter.txt"
    fi
  done | python3 -c '
import sys
parts, current = [], None
for line in sys.stdin.read().splitlines():
    if line.startswith("  ") and line[4:10] == "Part: ":
        current = line[10:].replace(" ", "")
        parts.append(current)
    elif current is not None and line.startswith(" " * 10) and line.strip():
        parts[-1] += line.strip().replace(" ", "")
    else:
        current = None
if len(parts) < 2:
    sys.exit("fewer than two parts on the forms")
key = bytearray(len(parts[0]) // 2)
for i, p in enumerate(parts):
    print(p, "part", chr(65 + i))
    key = bytearray(a ^ b for a, b in zip(key, bytes.fromhex(p)))
print(key.hex().upper(), "key")
'
  exit 0
fi

source_dir=$1
program=$2
keys=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
while read -r row; do
  rm -rf "$work/forms"
  mkdir -m 700 "$work/forms"
  args=${row//@FORMS@/$work/forms}
  args=${args//@KEYS@/$keys}
  echo "keysplit $args"
  # shellcheck disable=SC2086 # the rows are word lists
  "$source_dir/tools/secret_residue_check.sh" \
    --secrets "$(printf '%q ' bash "$0" --list-secrets "$work/forms" "$keys")" "$program" $args || status=1
done <<'ROWS'
-generate 16 -key-type DES -parts 3 -kcv -parity odd -output-range 4 -forms @FORMS@ -recipient A=@KEYS@/rsa.pgp -recipient B=@KEYS@/cv25519.asc
-generate 32 -key-type AES -parts 2 -forms @FORMS@ -recipient A=@KEYS@/rsa.pgp -recipient B=@KEYS@/cv25519.asc
-generate 24 -key-type DES -parts 3 -forms @FORMS@ -label residue
ROWS
exit $status
