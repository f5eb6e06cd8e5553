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
# .note.dlopen notes; dpkg-shlibdeps cannot see those, so the package must depend on each
# by name: the Debian package that holds the library, as dpkg knows it.
depends=$(dpkg-deb -f "$work"/keysplit_*.deb Depends)
for program in keysplit keysplit-combine; do
    note=$(objcopy -O binary --only-section=.note.dlopen "$tree/$program" /dev/stdout | tr -d '\0')
    sonames=$(grep -o '"soname":\["[^"]*"' <<<"$note" | cut -d'"' -f4)
    if [[ -z $sonames ]]; then
        echo "FAIL: $program has no .note.dlopen naming a library"
        status=1
    fi
    for soname in $sonames; do
        package=$(dpkg -S "*/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
        if [[ -z $package ]] || ! grep -Eq "(^|, )$package( |,|$)" <<<"$depends"; then
            echo "FAIL: $program loads $soname (package ${package:-unknown}), not in Depends: $depends"
            status=1
        fi
    done
done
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
