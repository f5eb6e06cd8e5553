#!/usr/bin/env bash
# Writes cmake/plain_run_functions.txt: the functions of the programs that plain runs execute,
# from valgrind's callgrind on a release build linked without the layout (valgrind names no
# function of the layout's own sections), in build/profile. The release link lays them out
# first, side by side (cmake/KeysplitLayout.cmake), so that a plain run maps as few pages of
# code as it can. Run it again when the code a plain run goes through changes much
# (bench/start_path.sh shows what the layout gives); a stale list costs pages, never
# correctness.
#   bench/plain_run_profile.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../build/profile
cmake -S "$here/.." --preset release -B "$build" -DKEYSPLIT_LAYOUT=OFF >/dev/null
cmake --build "$build" --target keysplit_program keysplit_combine_program >/dev/null
out=$here/../cmake/plain_run_functions.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

key=00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F
# The components of the EFTlab tutorial "Key exchange session preparation".
printf '%s\n' 3B577FB3FD756DDFE62F6B52751580E0 D9CDE338A104A789859E76150B543251 \
  1032D0581A31D64FADD08991945E0D3E >"$work/components"
printf '%s\n' "${key:0:32}" >"$work/key"
# program|arguments|standard input: the plain runs (tests/start_path_test.py runs the same)
cases=(
  "keysplit|-version|/dev/null"
  "keysplit|-input $key -key-type AES -parts 3 -block-mode CBC -output-range 4|/dev/null"
  "keysplit|-input ${key:0:48} -key-type DES -parts 3 -output-range 4 -kcv -parity odd|/dev/null"
  "keysplit|-input - -key-type AES -parts 2 -kcv|$work/key"
  "keysplit-combine|-version|/dev/null"
  "keysplit-combine|-key-type DES -parts 3|$work/components"
  "keysplit-combine|-key-type DES -parts 3 -kcv-method CMAC|$work/components"
)
i=0
for entry in "${cases[@]}"; do
  IFS='|' read -r program arguments input <<<"$entry"
  i=$((i + 1))
  # shellcheck disable=SC2086 # the arguments are a word list
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/profile.$i" \
    "$build/$program" $arguments <"$input" >/dev/null 2>&1
done
# The programs linked again with a map, which says where each function of the archives
# compiled without a section per function (Nettle, libgcc) came from.
for target in keysplit_program keysplit_combine_program; do
  command=$(cd "$build" && ninja -t commands "$target" | tail -1 |
    sed -E "s| -o [^ ]+ | -Wl,-Map=$work/$target.map -o $work/$target.out |")
  (cd "$build" && eval "$command")
done
python3 - "$out" "$work"/keysplit_program.map "$work"/keysplit_combine_program.map "$work"/profile.* <<'PY'
import re, sys
names = []
# Input sections of archive members that hold whole files' code (".text", not ".text.<name>"):
# function -> "*<archive file name>:<member>".
members = {}
for path in sys.argv[2:4]:
    section = None
    for line in open(path):
        m = re.match(r' \.text\s+0x[0-9a-f]+\s+0x[0-9a-f]+ (\S+/)?([^/\s]+\.a)\(([^)]+)\)$', line)
        if m:
            section = f'*{m.group(2)}:{m.group(3)}'
            continue
        m = re.match(r'\s+0x[0-9a-f]+\s+(\S+)$', line)
        if m and section:
            members[m.group(1)] = section
        elif not line.startswith('                '):
            section = None
for path in sys.argv[4:]:
    objects, functions, current = {}, {}, None
    for line in open(path):
        m = re.match(r'(c?ob)=\((\d+)\)(?: (.*))?', line)
        if m:
            if m.group(3):
                objects[m.group(2)] = m.group(3)
            if m.group(1) == 'ob':
                current = objects[m.group(2)]
            continue
        m = re.match(r'(c?fn)=\((\d+)\)(?: (.*))?', line)
        if m:
            if m.group(3):
                functions[m.group(2)] = m.group(3)
            name = functions[m.group(2)]
            if (m.group(1) == 'fn' and current and re.search(r'/keysplit(-combine)?$', current)
                    and re.match(r'[A-Za-z_][\w.$]*$', name)):
                # A complete constructor or destructor (C1, D1) is an alias of the base one
                # (C2, D2), whose section it lies in.
                for alias in {name, re.sub(r'([CD])1(?=[EI])', r'\g<1>2', name)}:
                    if alias not in names:
                        names.append(alias)
# A function of a whole-file section stands for its member: "*libnettle.a:des.o".
lines = sorted({members.get(n, n) for n in names})
with open(sys.argv[1], 'w') as f:
    f.write('# The functions plain runs of keysplit and keysplit-combine execute, laid out first by the\n'
            '# release link (cmake/KeysplitLayout.cmake), and the archive members whose code they are in\n'
            '# (*archive:member). Written by bench/plain_run_profile.sh.\n')
    f.write(''.join(n + '\n' for n in lines))
print(f'{len(names)} functions ({sum(l.startswith("*") for l in lines)} archive members) in {sys.argv[1]}')
PY
