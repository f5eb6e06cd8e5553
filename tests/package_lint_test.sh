#!/usr/bin/env bash
# The Debian packages that `cpack -G DEB` makes from the release build pass lintian: not
# one error or warning. Information tags are printed; those that stay are explained in the
# packages' override files (packaging/debian/*.lintian-overrides).
#
# usage: package_lint_test.sh <release build dir>
set -uo pipefail
tree=${1:?usage: package_lint_test.sh build-dir}
work=$tree/packages
rm -rf "$work"
mkdir -p "$work"
if ! (cd "$tree" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1); then
    cat "$work/cpack.log"
    echo "FAIL: cpack -G DEB failed"
    exit 1
fi
shopt -s nullglob
debs=("$work"/*.deb)
if ((${#debs[@]} == 0)); then
    echo "FAIL: cpack made no .deb"
    exit 1
fi
status=0
# The programs load some libraries only when needed (dlopen) and name them in their
# .note.dlopen notes; dpkg-shlibdeps cannot see those, so the package must name each: the
# Debian package that holds the library, as dpkg knows it, in Depends when the note says it
# is required and in Recommends when it says it is recommended.
depends=$(dpkg-deb -f "$work"/keysplit_*.deb Depends)
recommends=$(dpkg-deb -f "$work"/keysplit_*.deb Recommends)
for program in keysplit keysplit-combine; do
    # "priority soname" for each library the notes name.
    libraries=$(objcopy -O binary --only-section=.note.dlopen "$tree/$program" /dev/stdout | python3 -c '
import json, struct, sys
data = sys.stdin.buffer.read()
while len(data) >= 12:
    name_size, size, kind = struct.unpack_from("<III", data)
    start = 12 + (name_size + 3) // 4 * 4
    for entry in json.loads(data[start:start + size].rstrip(b"\0")):
        for soname in entry["soname"]:
            print(entry["priority"], soname)
    data = data[start + (size + 3) // 4 * 4:]
')
    if [[ -z $libraries ]]; then
        echo "FAIL: $program has no .note.dlopen naming a library"
        status=1
    fi
    while read -r priority soname; do
        [[ -n $soname ]] || continue
        package=$(dpkg -S "*/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
        field=Depends listed=$depends
        [[ $priority == recommended ]] && field=Recommends listed=$recommends
        if [[ -z $package ]] || ! grep -Eq "(^|, )$package( |,|$)" <<<"$listed"; then
            echo "FAIL: $program loads $soname (package ${package:-unknown}, $priority), not in $field: $listed"
            status=1
        fi
    done <<<"$libraries"
done
# The programs link Nettle's and GCC's static archives: the package names the source packages
# they came from, with the versions dpkg has installed (the machine's own answer, not ours).
built_using=$(dpkg-deb -f "$work"/keysplit_*.deb Static-Built-Using)
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$tree/CMakeCache.txt")
nettle=$(sed -n 's/^KEYSPLIT_NETTLE_STATIC_LIBRARY:[A-Z]*=//p' "$tree/CMakeCache.txt")
for file in "$nettle" "$("$compiler" -print-file-name=libstdc++.a)"; do
    # "nettle-dev:amd64: /usr/lib/...": the package with its architecture, as other
    # architectures' copies of it may be installed too.
    package=$(dpkg-query -S "$(realpath "$file")" 2>/dev/null | head -n 1 | sed 's/: .*//')
    expected=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$package" 2>/dev/null)
    if [[ -z $package || -z $expected ]] || ! grep -Fq "$expected" <<<"$built_using"; then
        echo "FAIL: Static-Built-Using does not name ${expected:-the source package} of $file: '$built_using'"
        status=1
    fi
done
echo "Static-Built-Using: $built_using"
[[ -n $built_using ]] || {
    echo "FAIL: the keysplit package has no Static-Built-Using field"
    status=1
}
# keysplit-ceremony comes in a package of its own: keysplit holds neither the program nor
# anything it links (cairo, pango, fontconfig), and keysplit-ceremony depends on keysplit of
# its own version and on fonts that set any participant's name.
ceremony=("$work"/keysplit-ceremony_*.deb)
if ((${#ceremony[@]} != 1)); then
    echo "FAIL: no keysplit-ceremony package"
    status=1
else
    version=$(dpkg-deb -f "${ceremony[0]}" Version)
    ceremony_depends=$(dpkg-deb -f "${ceremony[0]}" Depends)
    for wanted in "keysplit (= $version)" "fonts-noto-cjk" "libcairo2" "libpango-1.0-0"; do
        grep -qF "$wanted" <<<"$ceremony_depends" ||
            { echo "FAIL: keysplit-ceremony does not depend on $wanted: $ceremony_depends"; status=1; }
    done
    # The listings read whole first: grep -q would end the pipe before dpkg-deb is done.
    ceremony_files=$(dpkg-deb -c "${ceremony[0]}")
    keysplit_files=$(dpkg-deb -c "$work"/keysplit_*.deb)
    grep -q '/usr/bin/keysplit-ceremony$' <<<"$ceremony_files" ||
        { echo "FAIL: keysplit-ceremony's package lacks the program"; status=1; }
    if grep -q 'keysplit-ceremony' <<<"$keysplit_files"; then
        echo "FAIL: the keysplit package holds keysplit-ceremony's files"
        status=1
    fi
    if grep -Eq 'cairo|pango|fontconfig|fonts-' <<<"$depends"; then
        echo "FAIL: keysplit depends on what only keysplit-ceremony needs: $depends"
        status=1
    fi
fi
for deb in "${debs[@]}"; do
    echo "lintian --display-info $(basename "$deb"):"
    # lintian's own exit status follows its --fail-on setting; the lines are the verdict.
    out=$(lintian --display-info "$deb" 2>&1 | grep -v '^running with root privileges')
    printf '%s\n' "${out:-(nothing)}"
    if grep -Eq '^[EW]: ' <<<"$out"; then
        echo "FAIL: lintian reports errors or warnings for $(basename "$deb")"
        status=1
    fi
done
exit $status
