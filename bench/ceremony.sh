#!/usr/bin/env bash
# What a ceremony costs a whole run, against a plain split of a double-length DES key given
# as an argument (the report on standard output): the same split of a key drawn inside the
# program and written to three forms (-generate -forms: the forms and their directory
# synced to disk), and the same with every form sealed (-recipient for A, B and C; keys as
# gpg makes them by default, Ed25519 with a Curve25519 encryption subkey). Only the sealed
# run loads librnp.
#
# Forms are never written over, so every run gets an empty directory first (hyperfine's
# --prepare, not timed). Prints each median and its ratio to the plain run.
#   bench/ceremony.sh [program]
set -euo pipefail
program=${1:-build/release/keysplit}
work=$(mktemp -d)
homes=()
cleanup() {
  for home in "${homes[@]}"; do GNUPGHOME=$home gpgconf --kill gpg-agent 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for custodian in alice bob carol; do
  home=$work/$custodian
  mkdir -m 700 "$home"
  homes+=("$home")
  GNUPGHOME=$home gpg --batch --quiet --passphrase '' \
    --quick-gen-key "$custodian <$custodian@keysplit.invalid>" future-default default never
  GNUPGHOME=$home gpg --batch --export --armor >"$work/$custodian.asc"
done

plain="$program -input 0123456789ABCDEFFEDCBA9876543210 -key-type DES -parts 3 -kcv -output-range 4"
run="$program -generate 16 -key-type DES -parts 3 -forms $work/forms"
sealed="$run -recipient A=$work/alice.asc -recipient B=$work/bob.asc -recipient C=$work/carol.asc"
hyperfine -N --warmup 10 --runs 200 --prepare "sh -c 'rm -rf $work/forms && mkdir $work/forms'" \
  --export-json "$work/times.json" "$plain" "$run" "$sealed" >"$work/hyperfine.log" 2>&1 ||
  { cat "$work/hyperfine.log" >&2; exit 1; }
python3 - "$work/times.json" <<'PY'
import json, sys
plain, forms, sealed = json.load(open(sys.argv[1]))['results']
for name, result in (("plain split", plain), ("-generate -forms", forms), ("three recipients", sealed)):
    print(f"{name:<22} median {result['median'] * 1e3:.3f} ms  ratio {result['median'] / plain['median']:.2f}")
PY
