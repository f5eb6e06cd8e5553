#!/usr/bin/env bash
# Looks for key material left in the memory of a finished run.
#
# Runs keysplit under gdb, stops it at its exit_group system call (after everything it
# held has been released), dumps its memory with gcore, and searches the dump for every
# 12-byte window of the key and of each printed part, in binary. Also checks that the
# process had set its core-file limit to 0. Prints what it found and exits 1 if anything
# was found.
#
#   tools/secret_residue_check.sh build/release/keysplit -input <hex key> -key-type AES ...
set -euo pipefail
for tool in gdb python3; do
  command -v "$tool" >/dev/null || { echo "secret_residue_check.sh: $tool not found (tools/install-deps installs it)" >&2; exit 2; }
done
program=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

gdb -q -batch -nx \
  -ex 'catch syscall exit_group' \
  -ex "run $(printf '%q ' "$@")> $work/report" \
  -ex "gcore $work/core" \
  -ex "python print(open('/proc/%d/limits' % gdb.selected_inferior().pid).read())" \
  -ex 'kill' \
  "$program" >"$work/gdb.log" 2>&1 || true
if [[ ! -s $work/core ]]; then
  echo "no core dump was written:" >&2
  cat "$work/gdb.log" >&2
  exit 2
fi

if ! grep -q -E '^Max core file size +0 +0 ' "$work/gdb.log"; then
  echo "the core-file limit was not 0 at exit:" >&2
  grep -E '^Max core file size' "$work/gdb.log" >&2 || cat "$work/gdb.log" >&2
  exit 1
fi

key=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -input|--input) key=${args[i+1]} ;;
    -input=*|--input=*) key=${args[i]#*=} ;;
  esac
done

python3 - "$work/core" "$work/report" "$key" <<'PY'
import re, sys
core = open(sys.argv[1], 'rb').read()
report = open(sys.argv[2]).read()
secrets = {'key': bytes.fromhex(sys.argv[3])}
for letter, part in re.findall(r'^  ([ABC]) Part: ([0-9A-F]+)$', report, re.M):
    secrets['part ' + letter] = bytes.fromhex(part)
if len(secrets) < 3:
    print('the run printed no report:\n' + report)
    sys.exit(2)
found = 0
for name, data in secrets.items():
    for i in range(0, max(1, len(data) - 11)):
        window = data[i:i + 12]
        at = core.find(window)
        if at >= 0:
            print(f'{name}: bytes {i}..{i + len(window) - 1} found at core offset {at:#x}')
            found += 1
            break
print(f'searched {len(core)} bytes of memory for {len(secrets)} secrets: '
      + ('clean' if not found else f'{found} with residue'))
sys.exit(1 if found else 0)
PY
