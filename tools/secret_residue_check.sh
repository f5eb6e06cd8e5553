#!/usr/bin/env bash
# Looks for key material left in the memory of a finished run, and checks how the process
# kept it.
#
# Runs keysplit under gdb, stops it at its exit_group system call (after everything it
# held has been released), and there
# - checks that the core-file limit is 0 and that the process is not dumpable
#   (prctl(PR_GET_DUMPABLE) is 0);
# - checks that /proc/<pid>/cmdline no longer shows the key's text;
# - checks that the secret pool is there: an anonymous mapping marked `dd` (MADV_DONTDUMP)
#   and `lo` (locked) in /proc/<pid>/smaps, and counted in VmLck of /proc/<pid>/status;
# - dumps its memory with gcore, the pool included (gdb leaves `dd` mappings out unless told
#   otherwise), and searches the memory in the dump for every 12-byte window of the key and of each
#   printed part, in binary, and for every 8-character window of the key's hexadecimal
#   text, which the program copies out of its arguments or reads from standard input.
# Prints what it found and exits 1 if any check failed.
#
#   tools/secret_residue_check.sh [--stdin TEXT] build/release/keysplit -input <hex key> ...
# With --stdin, TEXT and a line feed are the program's standard input (for -input -) and the
# key is TEXT.
set -euo pipefail
for tool in gdb python3; do
  command -v "$tool" >/dev/null || { echo "secret_residue_check.sh: $tool not found (tools/install-deps installs it)" >&2; exit 2; }
done
stdin_text=""
if [[ ${1:-} == --stdin ]]; then
  stdin_text=$2
  shift 2
fi
program=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' "$stdin_text" >"$work/stdin"

gdb -q -batch -nx \
  -ex 'set dump-excluded-mappings on' \
  -ex 'catch syscall exit_group' \
  -ex "run $(printf '%q ' "$@")> $work/report < $work/stdin" \
  -ex "gcore $work/core" \
  -ex "python
pid = gdb.selected_inferior().pid
for name in ('limits', 'cmdline', 'smaps', 'status'):
    open('$work/' + name, 'wb').write(open('/proc/%d/%s' % (pid, name), 'rb').read())
" \
  -ex "python open('$work/dumpable', 'w').write(str(gdb.parse_and_eval('((int(*)(int, long, long, long, long))prctl)(3, 0, 0, 0, 0)')))" \
  -ex 'kill' \
  "$program" >"$work/gdb.log" 2>&1 || true
if [[ ! -s $work/core || ! -s $work/smaps || ! -s $work/dumpable ]]; then
  echo "the run was not stopped and looked at:" >&2
  cat "$work/gdb.log" >&2
  exit 2
fi

key=$stdin_text
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -input|--input) [[ ${args[i+1]} == - ]] || key=${args[i+1]} ;;
    -input=*|--input=*) [[ ${args[i]#*=} == - ]] || key=${args[i]#*=} ;;
  esac
done

python3 - "$work" "$key" <<'PY'
import re, sys
work, key_text = sys.argv[1], sys.argv[2]
def read(name, mode='r'):
    return open(f'{work}/{name}', mode).read()

failed = []
def check(ok, what):
    print(('ok    ' if ok else 'FAIL  ') + what)
    if not ok:
        failed.append(what)

limits = read('limits')
check(re.search(r'^Max core file size +0 +0 ', limits, re.M) is not None, 'core-file limit 0')
check(read('dumpable').strip() == '0', 'not dumpable (PR_GET_DUMPABLE is ' + read('dumpable').strip() + ')')
cmdline = read('cmdline', 'rb')
check(key_text.encode() not in cmdline, 'the key text is not in /proc/<pid>/cmdline')

# Anonymous mappings (no path) and their VmFlags.
pool = []
mapping = None
for line in read('smaps').splitlines():
    m = re.match(r'^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$', line)
    if m:
        mapping = (int(m[1], 16), int(m[2], 16), m[3], m[4])
    elif line.startswith('VmFlags:') and mapping and not mapping[3]:
        flags = line.split()[1:]
        if 'dd' in flags and mapping[2].startswith('rw'):
            pool.append((mapping, flags))
check(len(pool) == 1, f'one anonymous read-write mapping marked dd (found {len(pool)})')
if pool:
    (start, end, _, _), flags = pool[0]
    check('lo' in flags, f'the dd mapping {start:#x}-{end:#x} is locked (VmFlags: {" ".join(flags)})')
    vmlck = int(re.search(r'^VmLck:\s+(\d+) kB', read('status'), re.M)[1])
    check(vmlck * 1024 >= end - start, f'VmLck ({vmlck} kB) counts the pool ({(end - start) // 1024} kB)')

# The process's memory: the contents of the core's PT_LOAD segments. The core's notes are
# gdb's own (it writes the arguments it started the program with into them), not the
# process's.
import struct
elf = read('core', 'rb')
phoff, = struct.unpack_from('<Q', elf, 0x20)
phentsize, phnum = struct.unpack_from('<HH', elf, 0x36)
segments = []
for i in range(phnum):
    kind, _, offset, _, _, filesz = struct.unpack_from('<IIQQQQ', elf, phoff + i * phentsize)
    if kind == 1:
        segments.append(elf[offset:offset + filesz])
core = b'\0'.join(segments)
report = read('report')
secrets = {'key': bytes.fromhex(key_text)}
for letter, part in re.findall(r'^  ([ABC]) Part: ([0-9A-F]+)$', report, re.M):
    secrets['part ' + letter] = bytes.fromhex(part)
if len(secrets) < 3:
    print('the run printed no report:\n' + report)
    sys.exit(2)
found = 0
def search(name, data, width):
    global found
    for i in range(0, max(1, len(data) - width + 1)):
        window = data[i:i + width]
        at = core.find(window)
        if at >= 0:
            print(f'{name}: bytes {i}..{i + len(window) - 1} found at core offset {at:#x}')
            found += 1
            return
for name, data in secrets.items():
    search(name, data, 12)
search('key text', key_text.encode(), 8)
check(found == 0, f'searched {len(core)} bytes of memory for {len(secrets)} secrets and the key text: '
      + ('clean' if not found else f'{found} with residue'))
sys.exit(1 if failed else 0)
PY
