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
