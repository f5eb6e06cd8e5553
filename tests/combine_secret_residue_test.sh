#!/usr/bin/env bash
# Checks that runs of keysplit-combine of every kind leave neither the components nor the key
# in memory at exit: not their bytes, and not the hexadecimal text they were read as.
#
# Each run is stopped under gdb at its exit_group system call (after everything it held has
# been released), its memory dumped with gcore (the secret pool's MADV_DONTDUMP mapping
# included), and the dump searched for every 12-byte window of each component and of the key
# (8 bytes for single-length DES), in binary, and for every 16-character window of their
# hexadecimal text, upper and lower case. The run's core-file limit must be 0 and the process
# not dumpable. A run with -kbpk-file @KBPK reads the key block protection key from a private
# file made here, and the dump is searched for the KBPK too.
#   combine_secret_residue_test.sh <program, built without sanitizers>
set -euo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Not in the environment: the program's copy of it would be found in the dump.
(umask 077 && echo 6A09E667F3BCC908B2FB1366EA957D3E3ADEC17512775099DA2F590B0667322A >"$work/kbpk")

# check "ARGS" COMPONENT... : pipes the components in, one per line, and searches the dump.
check() {
  local args=${1//@KBPK/$work/kbpk}
  shift
  printf '%s\n' "$@" >"$work/input"
  rm -f "$work/core" "$work/report"
  # shellcheck disable=SC2086 # the arguments are a word list
  gdb -q -batch -nx \
    -ex 'set dump-excluded-mappings on' \
    -ex 'catch syscall exit_group' \
    -ex "run $args < $work/input > $work/report" \
    -ex "gcore $work/core" \
    -ex "python print(open('/proc/%d/limits' % gdb.selected_inferior().pid).read())" \
    -ex "python print('dumpable:', gdb.parse_and_eval('((int(*)(int, long, long, long, long))prctl)(3, 0, 0, 0, 0)'))" \
    -ex 'kill' \
    "$program" >"$work/gdb.log" 2>&1 || true
  if [[ ! -s $work/core ]]; then
    echo "no core dump was written:" >&2
    cat "$work/gdb.log" >&2
    return 2
  fi
  if ! grep -q -E '^Max core file size +0 +0 ' "$work/gdb.log"; then
    echo "the core-file limit was not 0 at exit" >&2
    return 1
  fi
  if ! grep -q -x 'dumpable: 0' "$work/gdb.log"; then
    echo "the process was dumpable at exit:" >&2
    grep '^dumpable' "$work/gdb.log" >&2 || cat "$work/gdb.log" >&2
    return 1
  fi
  python3 - "$work/core" "$work/report" "$args" "$work/kbpk" "$@" <<'PY'
import sys
core = open(sys.argv[1], 'rb').read()
report = open(sys.argv[2]).read()
odd_parity = '-parity odd' in sys.argv[3]
kbpk_file = sys.argv[4]
texts = sys.argv[5:]
if 'Key KCV : ' not in report:
    print('the run printed no key check value:\n' + report)
    sys.exit(2)
parts = [bytes.fromhex(t) for t in texts]
key = bytearray(len(parts[0]))
for p in parts:
    key = bytearray(a ^ b for a, b in zip(key, p))
if odd_parity:  # the formed key is set to odd parity
    key = bytearray(b ^ (1 - bin(b).count('1') % 2) for b in key)
printed = [line[10:] for line in report.splitlines() if line.startswith('Key     : ')]
if printed and printed[0] != key.hex().upper():
    print('the key searched for is not the key printed')
    sys.exit(2)
secrets = {f'component {chr(65 + i)}': p for i, p in enumerate(parts)}
secrets['key'] = bytes(key)
if '-kbpk-file' in sys.argv[3]:
    if 'Key TR31: ' not in report:
        print('the run printed no key block:\n' + report)
        sys.exit(2)
    secrets['KBPK'] = bytes.fromhex(open(kbpk_file).read())
for name, data in list(secrets.items()):
    secrets[name + ' as text'] = data.hex().upper().encode()
    secrets[name + ' as lower-case text'] = data.hex().encode()
found = 0
for name, data in secrets.items():
    width = 16 if 'text' in name else min(12, len(data))
    for i in range(0, len(data) - width + 1):
        at = core.find(data[i:i + width])
        if at >= 0:
            print(f'{name}: bytes {i}..{i + width - 1} found at core offset {at:#x}')
            found += 1
            break
print(f'searched {len(core)} bytes of memory for {len(secrets)} secrets: '
      + ('clean' if not found else f'{found} with residue'))
sys.exit(1 if found else 0)
PY
}

status=0
while IFS="|" read -r args components; do
  echo "keysplit-combine $args  <<< $components"
  # shellcheck disable=SC2086 # the rows are word lists
  check "$args" $components || status=1
done <<'ROWS'
-key-type DES -parts 3 -print-key|3B577FB3FD756DDFE62F6B52751580E0 D9CDE338A104A789859E76150B543251 1032D0581A31D64FADD08991945E0D3E
-key-type AES -output-range 4 -print-key|00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F F0E1D2C3B4A5968778695A4B3C2D1E0F0123456789ABCDEFFEDCBA9876543210
-key-type aes -kcv-method ECB -block-mode CBC -output-range -3|F0E1D2C3B4A5968778695A4B3C2D1E0F 0F1E2D3C4B5A69788796A5B4C3D2E1F0 00112233445566778899AABBCCDDEEFF
-key-type DES -parity odd -zero-secret -output-range 2,7 -print-key|0123456789ABCDEFFEDCBA987654321089ABCDEF01234567 1F1F1F1F0E0E0E0EE0E0E0E0F1F1F1F17C7C7C7C7C7C7C7C
-key-type DES|133457799BBCDFF1 0E329232EA6D0D73
-key-type AES -tr31 D0000K0AB00E0000 -kbpk-file @KBPK|00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F F0E1D2C3B4A5968778695A4B3C2D1E0F0123456789ABCDEFFEDCBA9876543210
-key-type DES -print-key -tr31 D0000P0TE00E0000 -kbpk-file @KBPK|3B577FB3FD756DDFE62F6B52751580E0 D9CDE338A104A789859E76150B543251
ROWS
exit $status
