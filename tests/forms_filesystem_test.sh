#!/usr/bin/env bash
# The program's forms against the real file system, as a process of its own:
# - a directory the user may not write (judged as an ordinary user: as root, the program runs
#   as uid 65534 through setpriv): status 1, one line naming the form and the reason;
# - a file-size limit (ulimit -f 0, SIGXFSZ ignored, so that writes fail with EFBIG): status
#   1, and no file of the run is left, not even a temporary one;
# - a umask that would give away or take away too much: every form is mode 0600.
# In every failure nothing reaches standard output.
#   forms_filesystem_test.sh <program>
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy that an ordinary user may run, whatever the permissions of the build tree.
chmod 755 "$work"
cp "$1" "$work/keysplit"
program=$work/keysplit
ceremony=(-generate 16 -key-type DES -parts 3 -kcv -parity odd -output-range 4)
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
# Checks the last run: its status, standard output, standard error, and what is in the
# directory (ls -A, one name per line).
expect() {
  local what=$1 code=$2 want_err=$3 dir=$4 want_names=$5 got_status=$6
  local out err names
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  names=$(ls -A "$dir" | tr '\n' ' ')
  [[ $got_status == "$code" ]] || fail "$what: status $got_status, expected $code"
  [[ $err == "$want_err" ]] || fail "$what: standard error \"$err\", expected \"$want_err\""
  if [[ $code != 0 && -n $out ]]; then fail "$what: standard output \"$out\""; fi
  [[ $names == "$want_names" ]] || fail "$what: the directory holds \"$names\", expected \"$want_names\""
}

# A directory an ordinary user may not write.
mkdir "$work/locked"
chmod 555 "$work/locked"
as_user=()
[[ $(id -u) == 0 ]] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
code=0
"${as_user[@]}" "$program" "${ceremony[@]}" -forms "$work/locked" >"$work/out" 2>"$work/err" || code=$?
expect "unwritable directory" 1 "keysplit: cannot write form $work/locked/A.txt: Permission denied" \
  "$work/locked" "" "$code"

# A file-size limit: the first byte of the first form fails. The limit holds for every file
# the limited process writes, so its output goes through a pipe (both streams: standard
# output must stay empty) to a process without the limit.
mkdir "$work/limited"
: >"$work/out"
set +e
bash -c "trap '' XFSZ; ulimit -f 0 && exec \"\$0\" \"\$@\" 2>&1" "$program" "${ceremony[@]}" -forms "$work/limited" |
  cat >"$work/err"
code=${PIPESTATUS[0]}
set -e
expect "file-size limit" 1 "keysplit: cannot write form $work/limited/A.txt: File too large" \
  "$work/limited" "" "$code"

# Forms are 0600 whatever the umask.
for mask in 000 077 777; do
  mkdir "$work/umask$mask"
  code=0
  bash -c "umask $mask && exec \"\$0\" \"\$@\"" "$program" "${ceremony[@]}" -forms "$work/umask$mask" \
    >"$work/out" 2>"$work/err" || code=$?
  expect "umask $mask" 0 "" "$work/umask$mask" "A.txt B.txt C.txt " "$code"
  for form in A B C; do
    mode=$(stat -c %a "$work/umask$mask/$form.txt")
    [[ $mode == 600 ]] || fail "umask $mask: $form.txt has mode $mode"
  done
  grep -q "  A Form: $work/umask$mask/A.txt" "$work/out" || fail "umask $mask: no form line for A"
done

[[ $status -eq 0 ]] && echo "forms: every check passed"
exit $status
