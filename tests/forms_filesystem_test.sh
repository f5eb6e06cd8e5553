#!/usr/bin/env bash
# The program's forms against the real file system, as a process of its own:
# - a directory the user may not write (judged as an ordinary user: as root, the program runs
#   as uid 65534 through setpriv): status 1, one line naming it and the reason, before the
#   key is read;
# - a file-size limit met by a form or by the report: status 1, one line naming the file and
#   the reason, and no file of the run is left, not even a temporary one;
# - a umask that would give away or take away too much: every form is mode 0600;
# - a file system that cannot make unnamed files (the library given second, preloaded, says
#   so for every directory): a warning says so, and the forms are written under temporary
#   names as before, none of which is left.
# In every failure nothing reaches standard output.
#   forms_filesystem_test.sh <program> <no_unnamed_files.so>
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

# A directory an ordinary user may not write: refused before the key is read. Standard input,
# a file here, is left unread: its offset stays 0.
mkdir "$work/locked"
chmod 555 "$work/locked"
printf '000102030405060708090A0B0C0D0E0F\n' >"$work/key"
chmod 644 "$work/key"
as_user=()
[[ $(id -u) == 0 ]] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
code=0
{
  "${as_user[@]}" "$program" -input - -key-type AES -forms "$work/locked" >"$work/out" 2>"$work/err" || code=$?
  offset=$(sed -n 's/^pos:[[:space:]]*//p' /proc/self/fdinfo/0)
} <"$work/key"
expect "unwritable directory" 1 "keysplit: cannot write forms in $work/locked: Permission denied" \
  "$work/locked" "" "$code"
[[ $offset == 0 ]] || fail "unwritable directory: standard input was read ($offset bytes)"

# File-size limits (prlimit --fsize, SIGXFSZ at its default, which would kill the process): the
# write that meets the limit fails, every file of the run is removed, and one line says why.
# A form: its first byte, or its 400th. The report, written to a file already at the limit,
# (>>): the forms are removed with it. The limit holds for every file the limited process
# writes, so standard error goes through a pipe to a process without the limit.
while IFS='|' read -r what limit report_to want_err; do
  dir=$work/limited-$limit
  mkdir "$dir"
  head -c "$limit" /dev/zero >"$work/full"
  set +e
  if [[ $report_to == pipe ]]; then
    prlimit --fsize="$limit" "$program" "${ceremony[@]}" -forms "$dir" 2>&1 | cat >"$work/err"
  else
    prlimit --fsize="$limit" "$program" "${ceremony[@]}" -forms "$dir" 2>&1 >>"$work/full" | cat >"$work/err"
  fi
  code=${PIPESTATUS[0]}
  set -e
  : >"$work/out"
  expect "$what" 1 "${want_err//DIR/$dir}" "$dir" "" "$code"
done <<'CASES'
a form's first byte|0|pipe|keysplit: cannot write form DIR/A.txt: File too large
a form's 400th byte|400|pipe|keysplit: cannot write form DIR/A.txt: File too large
the report|4096|file|keysplit: write error: File too large
CASES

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

# No unnamed files: said on standard error, and the forms written all the same.
mkdir "$work/no-unnamed"
code=0
LD_PRELOAD=$2 ASAN_OPTIONS=verify_asan_link_order=0 "$program" "${ceremony[@]}" -forms "$work/no-unnamed" \
  >"$work/out" 2>"$work/err" || code=$?
expect "no unnamed files" 0 "keysplit: warning: the file system of $work/no-unnamed cannot make unnamed files \
(O_TMPFILE): the forms are written under hidden temporary names, which a run killed meanwhile leaves behind" \
  "$work/no-unnamed" "A.txt B.txt C.txt " "$code"
grep -q "  C Form: $work/no-unnamed/C.txt" "$work/out" || fail "no unnamed files: no form line for C"

[[ $status -eq 0 ]] && echo "forms: every check passed"
exit $status
