#!/usr/bin/env bash
# Looks for key material left in the memory of a finished run, and checks how the process
# kept it.
#
# Runs the program under gdb, stops it at its exit_group system call (after everything it
# held has been released), and there (tools/secret_residue_stop.py)
# - checks that the core-file limit is 0 and that the process is not dumpable
#   (prctl(PR_GET_DUMPABLE) is 0);
# - checks that /proc/<pid>/cmdline shows no secret's text;
# - checks that the secret pool is there: one anonymous mapping, or two (its parts), marked
#   `dd` (MADV_DONTDUMP) and `lo` (locked) in /proc/<pid>/smaps, and counted in VmLck of
#   /proc/<pid>/status;
# - reads every mapping that can hold run-time data (anonymous ones, the pool among them,
#   the heap, the stack, the writable segments of files; not the read-only mappings of
#   files, whose constants are no residue) and searches it for every 12-byte window of each
#   secret (all of it when shorter), for every 8-character window of its hexadecimal
#   text, as it was given and in upper and in lower case, and for its text as a form prints
#   it: upper case in groups of four digits with single spaces between them, searched as
#   every two neighbouring groups ("0123 4567"), and, for a secret whose groups take more
#   than one line of a form, each line after the first with the indent it has there.
# These readings are taken before the process is changed in any way; then it is made
# dumpable, so that its maps and memory can be read as an ordinary user too.
# Prints what it found and exits 1 if any check failed, 2 if the run could not be judged.
#
#   tools/secret_residue_check.sh [--stdin TEXT] [--secrets COMMAND] PROGRAM [ARGUMENT...]
#
# --stdin TEXT       TEXT and a line feed are the program's standard input (TEXT may hold
#                    line feeds of its own); else it is empty.
# --secrets COMMAND  what to search for, told after the run: COMMAND is run by bash once
#                    the run was stopped and its memory read, with RESIDUE_OUTPUT naming a
#                    file with the run's standard output and RESIDUE_INPUT one with its
#                    standard input, and prints one secret a line: its hexadecimal text,
#                    then a space and its name (`0123...EF part A`). Blank lines are
#                    ignored; a status other than 0, a line that is not hex or no secret at
#                    all ends the check with status 2. For secrets that only the run knew,
#                    such as a key it drew and wrote to files: COMMAND reads them back.
# Without --secrets the program is keysplit, and the secrets are the key (the value of
# -input, or TEXT with `-input -`) and the parts its report printed, which must be there.
set -euo pipefail
for tool in gdb python3; do
  command -v "$tool" >/dev/null || { echo "secret_residue_check.sh: $tool not found (tools/install-deps installs it)" >&2; exit 2; }
done
if [[ $(uname -m) != x86_64 ]]; then
  echo "secret_residue_check.sh: stops runs on x86-64 only, not $(uname -m)" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
stdin_text=""
stdin_given=false
secrets_command=""
while (($#)); do
  case $1 in
    --stdin) stdin_text=$2; stdin_given=true; shift 2 ;;
    --secrets) secrets_command=$2; shift 2 ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: secret_residue_check.sh [--stdin TEXT] [--secrets COMMAND] PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
program=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if $stdin_given; then
  printf '%s\n' "$stdin_text" >"$work/stdin"
else
  : >"$work/stdin"
fi

# gdb runs the program without address randomisation, with the environment it was given.
# It stays with the program's own process: a child it starts (to seal forms) runs on its own,
# and its memory is gone with it when it exits.
gdb -q -batch -nx \
  -ex "set \$residue_work = \"$work\"" \
  -ex 'set follow-fork-mode parent' -ex 'set detach-on-fork on' \
  -ex 'catch syscall exit_group' \
  -ex "run $(printf '%q ' "$@")> $work/report < $work/stdin" \
  -x "$here/secret_residue_stop.py" \
  -ex 'kill' \
  "$program" >"$work/gdb.log" 2>&1 || true
if [[ ! -e $work/done ]]; then
  echo "the run was not stopped and looked at:" >&2
  cat "$work/gdb.log" >&2
  exit 2
fi

if [[ -n $secrets_command ]]; then
  if ! RESIDUE_OUTPUT=$work/report RESIDUE_INPUT=$work/stdin bash -c "$secrets_command" >"$work/secrets"; then
    echo "the secrets command failed: $secrets_command" >&2
    exit 2
  fi
else
  key=$stdin_text
  args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    case ${args[i]} in
      -input|--input) [[ ${args[i+1]} == - ]] || key=${args[i+1]} ;;
      -input=*|--input=*) [[ ${args[i]#*=} == - ]] || key=${args[i]#*=} ;;
    esac
  done
  if ! grep -q -E '^  [A-C] Part: ' "$work/report"; then
    echo "the run printed no report:" >&2
    cat "$work/report" >&2
    exit 2
  fi
  {
    printf '%s key\n' "$key"
    sed -n -E 's/^  ([A-C]) Part: ([0-9A-F]+)$/\2 part \1/p' "$work/report"
  } >"$work/secrets"
fi

python3 - "$work" <<'PY'
import os, re, sys
work = sys.argv[1]
def read(name, mode='r'):
    with open(os.path.join(work, name), mode) as f:
        return f.read()

secrets = []  # (name, bytes, [texts])
for number, line in enumerate(read('secrets').splitlines(), 1):
    if not line.strip():
        continue
    text, _, name = line.strip().partition(' ')
    try:
        data = bytes.fromhex(text)
    except ValueError:
        data = b''
    if not data or len(text) != 2 * len(data):
        print(f'secret {number} ({name or "unnamed"}) is not hexadecimal text ({len(text)} characters)')
        sys.exit(2)
    texts = {}
    for label, variant in (('text as given', text), ('upper-case text', text.upper()),
                           ('lower-case text', text.lower())):
        if variant.encode() not in texts.values():
            texts[label] = variant.encode()
    secrets.append((name or f'secret {number}', data, texts))
if not secrets:
    print('no secrets to search for')
    sys.exit(2)

failed = []
def check(ok, what):
    print(('ok    ' if ok else 'FAIL  ') + what)
    if not ok:
        failed.append(what)

check(re.search(r'^Max core file size +0 +0 ', read('limits'), re.M) is not None, 'core-file limit 0')
dumpable = read('dumpable').strip()
check(dumpable == '0', f'not dumpable (PR_GET_DUMPABLE is {dumpable})')
cmdline = read('cmdline', 'rb')
check(not any(t in cmdline for _, _, texts in secrets for t in texts.values()),
      'no secret text in /proc/<pid>/cmdline')

# Anonymous mappings (no path) and their VmFlags, as the run left them where they could be
# read so (as root), else once the process was made dumpable (which changes no flag).
smaps = 'smaps.before' if os.path.exists(os.path.join(work, 'smaps.before')) else 'smaps'
pool = []
mapping = None
for line in read(smaps).splitlines():
    m = re.match(r'^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$', line)
    if m:
        mapping = (int(m[1], 16), int(m[2], 16), m[3], m[4])
    elif line.startswith('VmFlags:') and mapping and not mapping[3]:
        flags = line.split()[1:]
        if 'dd' in flags and mapping[2].startswith('rw'):
            pool.append((mapping, flags))
# The pool is one mapping, or two when a run held more than its first part takes.
check(1 <= len(pool) <= 2, f'one or two anonymous read-write mappings marked dd (found {len(pool)})')
for (start, end, _, _), flags in pool:
    check('lo' in flags, f'the dd mapping {start:#x}-{end:#x} is locked (VmFlags: {" ".join(flags)})')
if pool:
    vmlck = int(re.search(r'^VmLck:\s+(\d+) kB', read('status'), re.M)[1])
    size = sum(end - start for (start, end, _, _), _ in pool)
    check(vmlck * 1024 >= size, f'VmLck ({vmlck} kB) counts the pool ({size // 1024} kB)')

memory = read('memory', 'rb')
index = []
for line in read('memory.index').splitlines():
    offset, start, end, perms, *path = line.split(' ', 4)
    index.append((int(offset), int(start, 16), int(end, 16), perms, path[0] if path else ''))
for (pool_start, _, _, _), _ in pool:
    check(any(start == pool_start for _, start, _, _, _ in index), 'the pool is among the memory searched')
def where(at):
    for offset, start, end, perms, path in index:
        if offset <= at < offset + end - start:
            return f'{start + at - offset:#x} in {start:x}-{end:x} {perms} {path or "(anonymous)"}'
    return f'memory offset {at:#x}'

found = 0
def search(name, data, width):
    global found
    for i in range(0, max(1, len(data) - width + 1)):
        at = memory.find(data[i:i + width])
        if at >= 0:
            print(f'{name}: bytes {i}..{min(i + width, len(data)) - 1} found at {where(at)}')
            found += 1
            return
# The text as a form prints it (src/programs/keysplit/forms.cpp): groups of four upper-case
# digits, single spaces between them, as many groups a line as fit after the 10-column
# label within 80 columns, shared evenly between the lines; each line after the first is
# indented to the same column.
GROUP, LABEL, COLUMNS = 4, 10, 80
def grouped(text):
    groups = [text[i:i + GROUP] for i in range(0, len(text), GROUP)]
    per_line_max = (COLUMNS - LABEL + 1) // (GROUP + 1)
    lines = -(-len(groups) // per_line_max)
    per_line = -(-len(groups) // lines)
    return groups, [groups[i:i + per_line] for i in range(0, len(groups), per_line)]
def search_grouped(name, text):
    global found
    groups, lines = grouped(text.upper())
    for i in range(max(1, len(groups) - 1)):
        pair = ' '.join(groups[i:i + 2]).encode()
        at = memory.find(pair)
        if at >= 0:
            print(f'{name}, grouped text: groups {i + 1}..{min(i + 2, len(groups))} found at {where(at)}')
            found += 1
            return
    for number, line in enumerate(lines[1:], 2):
        at = memory.find((' ' * LABEL + ' '.join(line)).encode())
        if at >= 0:
            print(f'{name}, grouped text: form line {number} found at {where(at)}')
            found += 1
            return
for name, data, texts in secrets:
    search(name, data, 12)
    for label, text in texts.items():
        search(f'{name}, {label}', text, 8)
    search_grouped(name, data.hex())
check(found == 0, f'searched {len(memory)} bytes in {len(index)} mappings for {len(secrets)} secrets, '
      + 'in binary, as text and as grouped text: ' + ('clean' if not found else f'{found} with residue'))
sys.exit(1 if failed else 0)
PY
