#!/usr/bin/env bash
# The layers of src/ depend one way only:
#   programs -> [ceremony ->] custody -> tool -> library (src/keysplit, include/keysplit) -> text -> secret memory
# The build enforces most of it (a layer's headers are reachable only from targets that link
# it); this checks what include paths alone can't: the text and secret-memory layers use no
# public header of the library other than secret_bytes.hpp, the tool layer nothing of custody,
# custody nothing of the programs or of the ceremony layer, the ceremony layer nothing of the
# programs, only keysplit-ceremony the ceremony layer, and no program includes another.
#   layering_test.sh <source dir>
set -euo pipefail
cd "$1"
status=0
# Prints every quoted include of the files given that does not match the allowed pattern.
check() {
  local allowed=$1
  shift
  local bad
  bad=$(grep -Hn '^#include "' "$@" | grep -Ev "#include \"($allowed)\"" || true)
  if [[ -n $bad ]]; then
    printf '%s\n' "$bad"
    status=1
  fi
}
check 'keysplit/secret_bytes\.hpp' src/secret/* include/keysplit/secret_bytes.hpp
check 'text/[a-z0-9_]+\.hpp|keysplit/secret_bytes\.hpp' src/text/*
check 'keysplit/[a-z0-9_]+\.hpp|text/[a-z0-9_]+\.hpp|[a-z0-9_]+\.hpp' src/keysplit/* include/keysplit/*
check 'keysplit/[a-z0-9_]+\.hpp|text/[a-z0-9_]+\.hpp|tool/[a-z0-9_]+\.hpp' src/tool/*
check 'keysplit/[a-z0-9_]+\.hpp|text/[a-z0-9_]+\.hpp|tool/[a-z0-9_]+\.hpp|custody/[a-z0-9_]+\.hpp' src/custody/*
check 'keysplit/[a-z0-9_]+\.hpp|text/[a-z0-9_]+\.hpp|tool/[a-z0-9_]+\.hpp|custody/[a-z0-9_]+\.hpp|ceremony/[a-z0-9_]+\.hpp|[a-z0-9_]+\.hpp' src/ceremony/*
for program in src/programs/*/; do
  ceremony=
  [[ $program == src/programs/keysplit-ceremony/ ]] && ceremony='|ceremony/[a-z0-9_]+\.hpp'
  check "keysplit/[a-z0-9_]+\.hpp|text/[a-z0-9_]+\.hpp|tool/[a-z0-9_]+\.hpp|custody/[a-z0-9_]+\.hpp$ceremony|[a-z0-9_]+\.hpp" "$program"*
done
[[ $status -eq 0 ]] && echo "every include follows the layers"
exit $status
