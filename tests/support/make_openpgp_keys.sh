#!/usr/bin/env bash
# Makes throwaway OpenPGP keys with gpg for the tests of sealed forms, each custodian in a
# GnuPG home of their own, and exports them to key files as `gpg --export` writes them:
#
#   rsa/           home of a custodian whose RSA-2048 primary key
#                  encrypts                                            rsa.pgp (binary)
#   cv25519/       home of a custodian with an Ed25519 primary key and
#                  a Curve25519 encryption subkey                      cv25519.asc (armoured)
#   sign-only.asc  an Ed25519 key that may only sign
#   expired.asc    a key (with its encryption subkey) that expired in 2020
#   revoked.asc    a key whose owner revoked it
#   two-keys.asc   both custodians' keys, armoured, one after the other
#   secret.asc     cv25519's secret key (gpg --export-secret-keys)
#   not-a-key.txt  a line of text
#   rsa1024.asc    an RSA-1024 key that encrypts
#   weak-subkey.asc  an Ed25519 key whose encryption subkey is RSA-1024
#   shared-one.asc, shared-two.asc
#                  two Ed25519 primary keys with one and the same Curve25519 encryption
#                  key material as their subkey (gpg --expert --edit-key, addkey, "Existing
#                  key" by its keygrip), bound a year apart: two subkey fingerprints, one
#                  keygrip
#   subkeys/       home of a key with two Curve25519 encryption subkeys, the newer (2025)
#                  bound first and the older (2023) after it            subkeys.asc
#   v6.asc, v6.pgp a version 6 Ed25519 public key packet, laid out as RFC 9580 gives it,
#                  armoured and binary, made by hand: gpg 2.2 makes no such keys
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
in_home rsa --quick-gen-key 'Custodian RSA <rsa@keysplit.invalid>' rsa2048 encr never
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

new_home rsa1024
in_home rsa1024 --quick-gen-key 'Short RSA <rsa1024@keysplit.invalid>' rsa1024 encr never
in_home rsa1024 --export --armor >rsa1024.asc

new_home weak-subkey
in_home weak-subkey --quick-gen-key 'Short subkey <weak@keysplit.invalid>' ed25519 sign never
fingerprint=$(in_home weak-subkey --with-colons --list-keys | awk -F: '$1 == "fpr" { print $10; exit }')
in_home weak-subkey --quick-add-key "$fingerprint" rsa1024 encr never
in_home weak-subkey --export --armor >weak-subkey.asc

# The subkey is bound to the second key a year after it was made for the first: its packet
# then bears another creation time, so another fingerprint, over the same key material.
new_home shared
in_home shared --faked-system-time 20210101T000000! \
    --quick-gen-key 'Shared one <one@keysplit.invalid>' ed25519 sign never 2>/dev/null
in_home shared --faked-system-time 20210101T000000! \
    --quick-gen-key 'Shared two <two@keysplit.invalid>' ed25519 sign never 2>/dev/null
mapfile -t primaries < <(in_home shared --with-colons --list-keys | awk -F: '$1 == "fpr" { print $10 }')
in_home shared --faked-system-time 20220101T000000! --quick-add-key "${primaries[0]}" cv25519 encr never 2>/dev/null
grip=$(in_home shared --with-colons --with-keygrip --list-keys "${primaries[0]}" | awk -F: '$1 == "grp" { g = $10 } END { print g }')
# addkey, (13) Existing key, its keygrip, the usage offered (encrypt), no expiry.
printf 'addkey\n13\n%s\nQ\n0\nsave\n' "$grip" |
    in_home shared --faked-system-time 20230101T000000! --expert --pinentry-mode loopback --command-fd 0 \
        --edit-key "${primaries[1]}" 2>/dev/null
in_home shared --export --armor "${primaries[0]}" >shared-one.asc
in_home shared --export --armor "${primaries[1]}" >shared-two.asc
[[ $(in_home shared --with-colons --with-keygrip --list-keys "${primaries[1]}" | grep -c "^grp:.*:$grip:") == 1 ]] ||
    { echo "make_openpgp_keys.sh: gpg bound no existing subkey" >&2; exit 1; }

new_home subkeys
in_home subkeys --faked-system-time 20210101T000000! \
    --quick-gen-key 'Two subkeys <subkeys@keysplit.invalid>' ed25519 sign never
fingerprint=$(in_home subkeys --with-colons --list-keys | awk -F: '$1 == "fpr" { print $10; exit }')
in_home subkeys --faked-system-time 20250101T000000! --quick-add-key "$fingerprint" cv25519 encr never 2>/dev/null
in_home subkeys --faked-system-time 20230101T000000! --quick-add-key "$fingerprint" cv25519 encr never 2>/dev/null
in_home subkeys --export --armor >subkeys.asc

# A public key packet, new format (tag 6, 42 bytes): version 6, created 2025-01-01, algorithm
# 27 (Ed25519), 32 bytes of key material, their length first.
python3 - >v6.asc <<'PY'
import base64, struct
packet = bytes([0xC6, 42, 6]) + struct.pack('>I', 1735689600) + bytes([27]) + struct.pack('>I', 32) + bytes(range(1, 33))
with open('v6.pgp', 'wb') as f:
    f.write(packet)
print('-----BEGIN PGP PUBLIC KEY BLOCK-----\n')
print(base64.b64encode(packet).decode())
print('-----END PGP PUBLIC KEY BLOCK-----')
PY
