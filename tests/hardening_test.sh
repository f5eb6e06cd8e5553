#!/usr/bin/env bash
# The release build carries Debian's hardening (hardening=+all), read back from what it
# built rather than from the build files that ask for it:
#   every program  a position-independent executable (ELF type DYN, FLAGS_1 PIE), bound
#                  at start (BIND_NOW) with its relocations read-only afterwards (GNU_RELRO),
#                  with stack canaries (__stack_chk_fail) and fortified C library calls
#                  (some __*_chk other than __stack_chk_fail);
#   every object   of keysplit's own code, on x86-64, marked for Intel CET (IBT, SHSTK). The
#                  programs themselves lose that mark wherever the C library's start files
#                  lack it, as Debian 12's do;
#   every source   of keysplit's own code compiled optimised with the stack-clash, stack
#                  protector, fortify, C++ library assertion and control-flow options
#                  (compile_commands.json), the only trace stack-clash probes leave that can
#                  be checked for every function.
#
# usage: hardening_test.sh <release build dir> <source dir> <program file name>...
set -uo pipefail
tree=${1:?usage: hardening_test.sh build-dir source-dir program...}
source_dir=${2:?usage: hardening_test.sh build-dir source-dir program...}
shift 2
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

for name in "$@"; do
    program=$tree/$name
    if [[ ! -f $program ]]; then
        fail "$program was not built"
        continue
    fi
    before=$status
    header=$(readelf -hW "$program")
    dynamic=$(readelf -dW "$program")
    segments=$(readelf -lW "$program")
    symbols=$(readelf --dyn-syms -W "$program")
    grep -Eq 'Type: +DYN' <<<"$header" && grep -Eq '\(FLAGS_1\).* PIE' <<<"$dynamic" ||
        fail "$name is no position-independent executable"
    grep -Eq '\(FLAGS\).* BIND_NOW|\(FLAGS_1\).* NOW' <<<"$dynamic" || fail "$name is not bound at start (BIND_NOW)"
    grep -q GNU_RELRO <<<"$segments" || fail "$name has no read-only relocations (GNU_RELRO)"
    grep -Eq ' __stack_chk_fail(@|$)' <<<"$symbols" || fail "$name has no stack protector (__stack_chk_fail)"
    fortified=$(grep -Eo ' __[a-z_]+_chk(@|$)' <<<"$symbols" | grep -v __stack_chk_fail | tr -d ' @' | sort -u | paste -sd' ')
    [[ -n $fortified ]] || fail "$name calls no fortified C library function (__*_chk)"
    ((status != before)) || echo "$name: PIE, BIND_NOW, GNU_RELRO, __stack_chk_fail, fortified: $fortified"
done

if [[ $(uname -m) == x86_64 ]]; then
    objects=$(find "$tree/CMakeFiles" -name '*.o' | sort)
    [[ -n $objects ]] || fail "no objects under $tree/CMakeFiles"
    unmarked=0
    for object in $objects; do
        # readelf exits with 1 for a note type it does not know (.note.dlopen): its lines
        # are the answer, not its status.
        { readelf -nW "$object" || true; } | grep -q 'x86 feature: IBT, SHSTK' || {
            fail "${object#"$tree"/} is not marked for CET (IBT, SHSTK)"
            unmarked=1
        }
    done
    ((unmarked)) || echo "$(wc -w <<<"$objects") objects marked for CET (IBT, SHSTK)"
fi

python3 - "$tree/compile_commands.json" "$source_dir/src/" "$(uname -m)" <<'PY' || status=1
import json, shlex, sys
commands, source_root, machine = sys.argv[1], sys.argv[2], sys.argv[3]
wanted = ['-fstack-protector-strong', '-fstack-clash-protection', '-D_FORTIFY_SOURCE=2', '-Werror=format-security',
          '-D_GLIBCXX_ASSERTIONS']
if machine == 'x86_64':
    wanted.append('-fcf-protection')
checked = 0
failed = False
for entry in json.load(open(commands)):
    if not entry['file'].startswith(source_root):
        continue
    checked += 1
    words = shlex.split(entry['command'])
    missing = [flag for flag in wanted if flag not in words]
    if not any(w in ('-O2', '-O3', '-Os') for w in words):
        missing.append('-O2 or higher (fortify needs optimisation)')
    if not any(w in ('-fPIE', '-fPIC', '-fpie', '-fpic') for w in words):
        missing.append('-fPIE')
    if missing:
        print(f"FAIL: {entry['file']} compiled without {' '.join(missing)}")
        failed = True
if checked == 0:
    print(f'FAIL: no sources under {source_root} in {commands}')
    failed = True
elif not failed:
    print(f"{checked} sources compiled with {' '.join(wanted)}, -O2 or higher, PIE")
sys.exit(1 if failed else 0)
PY

exit $status
