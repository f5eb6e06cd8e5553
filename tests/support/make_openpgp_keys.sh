#!/usr/bin/env bash
# Makes throwaway OpenPGP keys with gpg for the tests of sealed forms, each custodian in a
# GnuPG home of their own, and exports them to key files as `gpg --export` writes them:
#
#   rsa/           home of a custodian whose RSA primary key encrypts   rsa.pgp (binary)
#   cv25519/       home of a custodian with an Ed25519 primary key and
#                  a Curve25519 encryption subkey                      cv25519.asc (armoured)
#   sign-only.asc  an Ed25519 key that may only sign
#   expired.asc    a key (with its encryption subkey) that expired in 2020
#   revoked.asc    a key whose owner revoked it
#   two-keys.asc   both custodians' keys, armoured, one after the other
#   secret.asc     cv25519's secret key (gpg --export-secret-keys)
#   not-a-key.txt  a line of text
#
# usage: make_openpgp_keys.sh DIR   (DIR is emptied first)
set -euo pipefail
dir=${1:?usage: make_openpgp_keys.sh DIR}
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
dir=$(pwd)

homes=()
# gpg in the home $1, without a terminal or a passphrase.
in_home() {
    local home=$1
    shift
    GNUPGHOME=$dir/$home gpg --batch --quiet --no-tty --passphrase '' "$@"
}
new_home() {
    mkdir -m 700 "$dir/$1"
    homes+=("$1")
}
stop_agents() {
    for home in "${homes[@]}"; do GNUPGHOME=$dir/$home gpgconf --kill gpg-agent 2>/dev/null || true; done
}
trap stop_agents EXIT

new_home rsa
in_home rsa --quick-gen-key 'Custodian RSA <rsa@keysplit.invalid>' rsa1024 encr never
in_home rsa --export >rsa.pgp

new_home cv25519
in_home cv25519 --quick-gen-key 'Custodian Curve25519 <cv25519@keysplit.invalid>' ed25519 sign never
fingerprint=$(in_home cv25519 --with-colons --list-keys | awk -F: '$1 == "fpr" { print $10; exit }')
in_home cv25519 --quick-add-key "$fingerprint" cv25519 encr never
in_home cv25519 --export --armor >cv25519.asc
in_home cv25519 --export-secret-keys --armor >secret.asc

new_home sign-only
in_home sign-only --quick-gen-key 'Signer <sign@keysplit.invalid>' ed25519 sign never
in_home sign-only --export --armor >sign-only.asc

new_home expired
in_home expired --faked-system-time 20200101T000000! \
    --quick-gen-key 'Expired <expired@keysplit.invalid>' future-default default 2020-01-02
in_home expired --export --armor >expired.asc

new_home revoked
in_home revoked --quick-gen-key 'Revoked <revoked@keysplit.invalid>' future-default default never
# gpg keeps a revocation certificate for every key it makes, its armour guarded by a colon.
sed 's/^://' "$dir"/revoked/openpgp-revocs.d/*.rev | in_home revoked --import
in_home revoked --export --armor >revoked.asc

in_home rsa --export --armor | cat - cv25519.asc >two-keys.asc
echo 'this line is no OpenPGP key' >not-a-key.txt
