#!/bin/sh
# Runs a test command when every tool it needs from outside the build is on PATH. A missing
# tool fails the test and names the tool; nothing is skipped, since a security check that
# did not run must not pass. tools/install-deps installs every tool the tests use.
#
# usage: require_tools.sh TOOL... -- COMMAND [ARGUMENT...]
missing=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    command -v "$1" >/dev/null 2>&1 || missing="$missing $1"
    shift
done
if [ $# -lt 2 ]; then
    echo "usage: require_tools.sh TOOL... -- COMMAND [ARGUMENT...]" >&2
    exit 2
fi
shift
if [ -n "$missing" ]; then
    echo "FAIL: not found:$missing (tools/install-deps installs what the tests need)"
    exit 1
fi
exec "$@"
