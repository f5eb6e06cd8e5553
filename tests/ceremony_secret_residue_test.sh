#!/usr/bin/env bash
# Checks that keysplit-ceremony holds no key material in memory at exit: a practice run that
# draws a key and splits it into two forms (keysplit, run by it), each form's receipt checked
# (keysplit-combine, run by it). The ceremony never reads a form itself; its memory is
# searched all the same, by tools/secret_residue_check.sh
# (stopped at its exit_group system call; not dumpable, the secret pool locked), for each
# component as the forms give it and for the key they form (their XOR), raw and as text.
#   ceremony_secret_residue_test.sh <source dir> <keysplit-ceremony, built without sanitizers>
set -euo pipefail

# --list-secrets FORMS_DIR: the components on the forms and the key they form.
if [[ ${1:-} == --list-secrets ]]; then
  exec python3 - "$2" <<'PY'
import os, re, sys
parts = []
for letter in "AB":
    digits, taking = "", False
    for line in open(os.path.join(sys.argv[1], letter + ".txt")):
        line = line.rstrip("\n")
        if re.match(r"  [A-I] Part: ", line):
            digits, taking = line.split(":", 1)[1].replace(" ", ""), True
        elif taking and re.fullmatch(r" +[0-9A-F]{4}( [0-9A-F]{4})*", line):
            digits += line.replace(" ", "")
        else:
            taking = False
    if len(digits) != 32:
        print(f"form {letter}: no component of 16 bytes", file=sys.stderr)
        sys.exit(2)
    parts.append(bytes.fromhex(digits))
    print(digits, "component", letter)
print(bytes(a ^ b for a, b in zip(*parts)).hex().upper(), "key")
PY
fi

source_dir=${1:?usage: ceremony_secret_residue_test.sh SOURCE_DIR KEYSPLIT_CEREMONY}
program=$(realpath "${2:?usage: ceremony_secret_residue_test.sh SOURCE_DIR KEYSPLIT_CEREMONY}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
mkdir -m 700 "$work/forms"
cat >"$work/plan.toml" <<'PLAN'
ceremony = "Residue"
mode = "practice"
date = 2027-03-01
place = "Room 2"
record = "residue.jsonl"
paper = "a4"

[[people]]
name = "Ana Lima"
role = "administrator"
[[people]]
name = "Jonas Berg"
role = "witness"
[[people]]
name = "Kofi Mensah"
role = "custodian"
letter = "A"
[[people]]
name = "Lena Vogel"
role = "custodian"
letter = "B"

[key]
label = "Residue key"
type = "AES"
length = 16
source = "generate"

[custody]
scheme = "xor"
threshold = 2
forms = "forms"
bags = true
PLAN

# The answers, one a line: attendance, the empty folder, A's receipt and bag number (twice),
# B's, the witness.
answers=$'yes\nyes\nyes\nR-1\nR-1\nyes\nR-2\nR-2\nyes'
failed=0
cd "$work"
if ! "$source_dir/tools/secret_residue_check.sh" --stdin "$answers" \
    --secrets "bash $(printf '%q' "$here/ceremony_secret_residue_test.sh") --list-secrets $(printf '%q' "$work/forms")" \
    "$program" -run plan.toml; then
  echo "FAIL: keysplit-ceremony -run plan.toml"
  failed=1
fi
if [[ ! -s $work/forms/A.txt ]] || ! grep -q '"what":"run-ended".*"status":0' "$work/residue.jsonl"; then
  echo "FAIL: the run made no forms, or did not end well"
  cat "$work/residue.jsonl" 2>/dev/null || true
  failed=1
fi
exit $failed
