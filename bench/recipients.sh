#!/usr/bin/env bash
# What sealing forms to custodians' OpenPGP keys costs a whole run: a double-length DES key
# drawn and split into three forms, written in clear, against the same run with every form
# sealed (-recipient for A, B and C; keys as gpg makes them by default, Ed25519 with a
# Curve25519 encryption subkey). The sealed run loads librnp, which the plain one never does.
#
# Forms are never written over, so every run gets an empty directory first (hyperfine's
# --prepare, not timed). Prints each median and the ratio to the plain run.
#   bench/recipients.sh [program]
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

run="$program -generate 16 -key-type DES -parts 3 -forms $work/forms"
sealed="$run -recipient A=$work/alice.asc -recipient B=$work/bob.asc -recipient C=$work/carol.asc"
hyperfine -N --warmup 10 --runs 200 --prepare "sh -c 'rm -rf $work/forms && mkdir $work/forms'" \
  --export-json "$work/times.json" "$run" "$sealed" >"$work/hyperfine.log" 2>&1 ||
  { cat "$work/hyperfine.log" >&2; exit 1; }
python3 - "$work/times.json" <<'PY'
import json, sys
plain, sealed = json.load(open(sys.argv[1]))['results']
print(f"three clear forms      median {plain['median'] * 1e3:.3f} ms  ratio 1.00")
print(f"three sealed forms     median {sealed['median'] * 1e3:.3f} ms  ratio {sealed['median'] / plain['median']:.2f}")
PY
