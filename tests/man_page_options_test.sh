#!/bin/sh
# The manual page documents exactly the options that the program's usage text lists,
# with the same type words and defaults, and the version the program reports.
#
# usage: man_page_options_test.sh path/to/keysplit path/to/keysplit.1
program=${1:?usage: man_page_options_test.sh program page}
page=${2:?usage: man_page_options_test.sh program page}

usage=$("$program" -h 2>&1 >/dev/null)
status=$?
if [ "$status" -ne 2 ]; then
    echo "FAIL: $program -h ended with status $status, expected 2"
    exit 1
fi

# "  -block-mode string" becomes '.BI \-block\-mode " string"', "  -zero-secret" becomes
# '.B \-zero\-secret': the line that opens the option's entry in the page.
want=$(printf '%s\n' "$usage" | sed -n 's/^  -\([a-z0-9-]*\)$/.B \\-\1/p; s/^  -\([a-z0-9-]*\) \([a-z]*\)$/.BI \\-\1 " \2"/p' |
    sed 's/\([a-z0-9]\)-/\1\\-/g' | sort)
# The entry lines in the page: the line after each .TP that names an option.
have=$(awk 'tp && /^\.BI? \\-/ { print } { tp = ($0 == ".TP") }' "$page" | sort)

failed=0
if [ -z "$want" ] || [ "$want" != "$have" ]; then
    printf 'FAIL: option entries differ\n--- from the usage text\n%s\n--- in %s\n%s\n' "$want" "$page" "$have"
    failed=1
fi

# Every default the usage text shows, "(default 2)" or "(default \"ECB\")", is in the page.
defaults=$(printf '%s\n' "$usage" | sed -n 's/.*(default "\{0,1\}\([^"]*\)"\{0,1\})$/\1/p')
for value in $defaults; do
    if ! grep -qF "Default: $value." "$page"; then
        echo "FAIL: the page does not give the default $value"
        failed=1
    fi
done

# The page's header names the version that "-version" reports: the last word of the quoted
# source field of .TH ("keysplit 1.2.1") and of the program's one line ("keysplit 1.2.1").
reported=$("$program" -version)
status=$?
th_version=$(sed -n 's/^\.TH [^"]*"[^"]* \([^" ]*\)".*/\1/p' "$page" | head -n 1)
if [ "$status" -ne 0 ] || [ -z "$th_version" ] || [ "${reported##* }" != "$th_version" ]; then
    printf 'FAIL: %s -version printed "%s" (status %s); the .TH line of %s names version "%s"\n' \
        "$program" "$reported" "$status" "$page" "$th_version"
    failed=1
fi

[ "$failed" -eq 0 ] && echo "man page options: the same as the usage text; version $th_version as the program reports"
exit "$failed"
