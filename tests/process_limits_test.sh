#!/usr/bin/env bash
# The plain program under resource limits, and seen by another process of the same user:
# - a small stack (ulimit -s): the report, status 0, never a crash in the stack wipe;
# - little address space or data (ulimit -v, ulimit -d), swept over the limits where start-up
#   and the run begin to fail: each run prints its report (status 0), or says
#   "keysplit: out of memory" (status 1), or never started because the dynamic loader could
#   not map the libraries (status 127, the loader's own message); never an abort or a crash;
# - no lockable memory (ulimit -l 0, as an ordinary user: root may lock regardless): the
#   report, status 0, and exactly one warning line;
# - a process of the same ordinary user that opens /proc/<pid>/mem of a running keysplit
#   (blocked writing its report to a full pipe) is refused with EACCES.
#   process_limits_test.sh <plain program>
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy that an ordinary user may run, whatever the permissions of the build tree.
chmod 755 "$work"
cp "$1" "$work/keysplit"
program=$work/keysplit
key=000102030405060708090A0B0C0D0E0F
split=(-input "$key" -key-type AES -parts 3 -output-range 4)
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# Runs the program under the ulimit option and value given; prints "<status> <what>".
run_limited() {
  local code
  code=0
  bash -c "ulimit $1 $2 && exec \"\$0\" \"\$@\"" "$program" "${split[@]}" >"$work/out" 2>"$work/err" || code=$?
  echo "$code"
}
# Judges the last run: a report, the out-of-memory line, or the loader's failure; sets
# `outcome` (not run in a subshell, so that a failure counts).
judge() {
  local code=$1 what=$2
  case $code in
    0)
      [[ $(wc -l <"$work/out") -eq 8 ]] || fail "$what: status 0 without a full report"
      [[ ! -s $work/err ]] || grep -qx 'keysplit: warning: cannot lock memory: .*' "$work/err" ||
        fail "$what: unexpected standard error: $(cat "$work/err")"
      outcome=report ;;
    1)
      [[ $(cat "$work/err") == 'keysplit: out of memory' && ! -s $work/out ]] ||
        fail "$what: status 1 with standard error '$(cat "$work/err")'"
      outcome=out-of-memory ;;
    127)
      grep -qE 'error while loading shared libraries|cannot allocate TLS' "$work/err" ||
        fail "$what: status 127 from the program itself: $(cat "$work/err")"
      outcome=loader ;;
    *)
      fail "$what: status $code, standard error '$(cat "$work/err")'"
      outcome=crash ;;
  esac
}

echo "small stacks:"
for kib in 20 24 32; do
  for _ in $(seq 20); do
    code=$(run_limited -s "$kib")
    [[ $code -eq 0 && $(wc -l <"$work/out") -eq 8 ]] || fail "ulimit -s $kib: status $code"
  done
  echo "  ulimit -s $kib: 20 runs"
done

echo "little memory:"
seen_out_of_memory=0
for sweep in "-v 3000 4400 20" "-d 100 400 4"; do
  read -r option from to step <<<"$sweep"
  declare -A outcomes=()
  for limit in $(seq "$from" "$step" "$to") ; do
    code=$(run_limited "$option" "$limit")
    judge "$code" "ulimit $option $limit"
    outcomes[$outcome]=$(( ${outcomes[$outcome]:-0} + 1 ))
  done
  printf '  ulimit %s %s..%s:' "$option" "$from" "$to"
  for outcome in "${!outcomes[@]}"; do printf ' %s %s' "${outcomes[$outcome]}" "$outcome"; done
  echo
  seen_out_of_memory=$(( seen_out_of_memory + ${outcomes[out-of-memory]:-0} ))
  unset outcomes
done
((seen_out_of_memory > 0)) || fail "no limit made the program itself run out of memory: the sweep missed its range"

# The rest needs an ordinary user: root locks memory and reads other processes regardless.
if [[ $(id -u) -eq 0 ]]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  as_user=()
fi

echo "no lockable memory:"
code=0
bash -c 'ulimit -l 0 && exec "$@"' sh "${as_user[@]}" "$program" "${split[@]}" >"$work/out" 2>"$work/err" || code=$?
[[ $code -eq 0 && $(wc -l <"$work/out") -eq 8 ]] || fail "ulimit -l 0: status $code, $(wc -l <"$work/out") lines"
[[ $(wc -l <"$work/err") -eq 1 ]] && grep -qx 'keysplit: warning: cannot lock memory: [A-Z].*' "$work/err" ||
  fail "ulimit -l 0: standard error '$(cat "$work/err")'"
echo "  $(cat "$work/err")"

echo "reading the memory of a running keysplit as the same user:"
# The reader starts keysplit itself, so that even a kernel that lets a process read only its
# own descendants (Yama) would let it in, were keysplit dumpable.
if ! "${as_user[@]}" /usr/bin/python3 - "$program" "${split[@]}" >"$work/reader" 2>&1 <<'PY'; then
import errno, fcntl, os, subprocess, sys, time
r, w = os.pipe()
fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
os.set_blocking(w, False)
try:
    while True:
        os.write(w, b'x' * 4096)
except BlockingIOError:
    pass
os.set_blocking(w, True)
child = subprocess.Popen(sys.argv[1:], stdout=w)
time.sleep(0.5)
if child.poll() is not None:
    sys.exit(f'keysplit ended ({child.returncode}) instead of blocking on the full pipe')
try:
    with open(f'/proc/{child.pid}/mem', 'rb') as mem:
        result = 'opened'
except OSError as e:
    result = errno.errorcode.get(e.errno, str(e.errno))
os.close(w)
os.read(r, 8192)
child.wait()
print(result)
sys.exit(0 if result == 'EACCES' else 1)
PY
  fail "/proc/<pid>/mem: $(cat "$work/reader")"
fi
echo "  open(/proc/<pid>/mem): $(cat "$work/reader")"

exit $status
