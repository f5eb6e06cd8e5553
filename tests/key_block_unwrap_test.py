#!/usr/bin/python3
"""Key blocks of the real keysplit-combine, unwrapped by an implementation of their own.

The unwrapping below is written from the format's description with pycryptodome (Debian's
python3-pycryptodome, module Cryptodome): the keys derived from the KBPK with CMAC, the key
field decrypted in CBC mode with the MAC as IV, the MAC checked over the header and the clear
key field. It is first shown to open published blocks (TR-31:2018 A.7.2.2 and A.7.4), then
opens what the program printed: the MAC must verify, the key must be the key the components
form, and the key field must be padded as for the longest key of its algorithm (24 bytes
TDES, 8 DES, 32 AES), with fresh random padding in every run. A KBPK file that others can
read is refused by the real program too.

    key_block_unwrap_test.py <keysplit-combine>
"""
import os
import stat
import subprocess
import sys
import tempfile

from Cryptodome.Cipher import AES, DES3
from Cryptodome.Hash import CMAC

PROGRAM = sys.argv[1]
failures = []


def check(ok, what):
    print(('ok    ' if ok else 'FAIL  ') + what)
    if not ok:
        failures.append(what)


def unwrap(block, kbpk):
    """Returns (key, padding) of a version B or D block; raises ValueError if it does not open."""
    header = block[:16]
    if int(header[1:5]) != len(block):
        raise ValueError('length digits %s, block of %d characters' % (header[1:5], len(block)))
    if header[0] == 'B':
        cipher, size, algorithm = DES3, 8, {16: 0, 24: 1}[len(kbpk)]
    elif header[0] == 'D':
        cipher, size, algorithm = AES, 16, {16: 2, 24: 3, 32: 4}[len(kbpk)]
    else:
        raise ValueError('version ' + header[0])

    def derive(usage):
        out = b''
        counter = 1
        while len(out) < len(kbpk):
            data = bytes([counter, 0, usage, 0]) + algorithm.to_bytes(2, 'big') + (8 * len(kbpk)).to_bytes(2, 'big')
            out += CMAC.new(kbpk, data, ciphermod=cipher).digest()
            counter += 1
        return out[:len(kbpk)]

    encryption_key, mac_key = derive(0), derive(1)
    mac = bytes.fromhex(block[-2 * size:])
    encrypted = bytes.fromhex(block[16:-2 * size])
    clear = cipher.new(encryption_key, cipher.MODE_CBC, iv=mac).decrypt(encrypted)
    CMAC.new(mac_key, header.encode('ascii') + clear, ciphermod=cipher).verify(mac)  # raises ValueError
    bits = int.from_bytes(clear[:2], 'big')
    if bits % 8 or 2 + bits // 8 > len(clear):
        raise ValueError('key length %d bits in a key field of %d bytes' % (bits, len(clear)))
    return clear[2:2 + bits // 8], clear[2 + bits // 8:]


# The unwrapping itself, on published blocks (KBPK, block, key).
for name, kbpk, block, key in [
    ('B1', 'DD7515F2BFC17F85CE48F3CA25CB21F6',
     'B0080P0TE00E000094B420079CC80BA3461F86FE26EFC4A3B8E4FA4C5F5341176EED7B727B8A248E',
     '3F419E1CB7079442AA37474C2EFBF8B8'),
    ('D1', '88E1AB2A2E3DD38C1FA039A536500CC8A87AB9D62DC92C01058FA79F44657DE6',
     'D0112P0AE00E0000B82679114F470F540165EDFBF7E250FCEA43F810D215F8D207E2E417C07156A27E8E31DA05F7425509593D03A457DC34',
     '3F419E1CB7079442AA37474C2EFBF8B8'),
]:
    try:
        opened, _ = unwrap(block, bytes.fromhex(kbpk))
        check(opened.hex().upper() == key, 'the unwrapping opens the published block ' + name)
    except (ValueError, KeyError) as e:
        check(False, 'the unwrapping opens the published block %s (%s)' % (name, e))

TUTORIAL = ['3B577FB3FD756DDFE62F6B52751580E0', 'D9CDE338A104A789859E76150B543251',
            '1032D0581A31D64FADD08991945E0D3E']
TUTORIAL_KEY = 'F2A84CD346401C19CE6194D6EA1FBF8F'
AES256 = ['00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF',
          '0F0E0D0C0B0A09080706050403020100F0E0D0C0B0A090807060504030201000']
AES128 = ['000102030405060708090A0B0C0D0E0F', 'FFEEDDCCBBAA99887766554433221100']
DES8 = ['0123456789ABCDEF', '1032547698BADCFE']


def xor(components):
    out = bytes(len(components[0]) // 2)
    for c in components:
        out = bytes(a ^ b for a, b in zip(out, bytes.fromhex(c)))
    return out.hex().upper()


def run(args, components):
    return subprocess.run([PROGRAM] + args, input='\n'.join(components) + '\n', capture_output=True, text=True)


with tempfile.TemporaryDirectory() as scratch:
    def kbpk_file(name, hex_text, mode=0o600):
        path = os.path.join(scratch, name)
        with open(path, 'w') as f:
            f.write(hex_text + '\n')
        os.chmod(path, mode)
        return path

    cases = [
        # name, key type, header, KBPK, components, key field length
        ('TDES key, 2-key TDES KBPK', 'DES', 'B0000P0TE00E0000', 'DD7515F2BFC17F85CE48F3CA25CB21F6', TUTORIAL, 32),
        ('TDES key, 3-key TDES KBPK', 'DES', 'B0000K0TB00N0000', '260892192061C8760BDF235E1619B057B334FED0EFA74F32',
         TUTORIAL, 32),
        ('TDES key, AES-128 KBPK', 'DES', 'D0000P0TE00E0000', 'F45185EADC5B799819DC8F4C3B58EC73', TUTORIAL, 32),
        ('DES key, 2-key TDES KBPK', 'DES', 'B0000D0DB00N0000', 'DD7515F2BFC17F85CE48F3CA25CB21F6', DES8, 16),
        ('AES-128 key, AES-256 KBPK', 'AES', 'D0000K0AB00E0000', '41' * 32, AES128, 48),
        ('AES-256 key, AES-256 KBPK', 'AES', 'D0000D0AN00N0000', '41' * 32, AES256, 48),
    ]
    for name, key_type, header, kbpk, components, field in cases:
        path = kbpk_file('kbpk', kbpk)
        paddings = []
        for _ in range(2):
            r = run(['-key-type', key_type, '-print-key', '-tr31', header, '-kbpk-file', path], components)
            lines = r.stdout.splitlines()
            if r.returncode != 0 or len(lines) < 2 or not lines[-1].startswith('Key TR31: '):
                check(False, '%s: a key block line (status %d, %r, %r)' % (name, r.returncode, r.stdout, r.stderr))
                break
            block = lines[-1][len('Key TR31: '):]
            try:
                key, padding = unwrap(block, bytes.fromhex(kbpk))
            except (ValueError, KeyError) as e:
                check(False, '%s: the block opens (%s)' % (name, e))
                break
            check(block[:1] + block[5:16] == header[:1] + header[5:16], name + ': the header as given')
            check(key.hex().upper() == xor(components), name + ': the block holds the key the components form')
            check(lines[-2] == 'Key     : ' + key.hex().upper(), name + ': the same key as -print-key prints')
            check(2 + len(key) + len(padding) == field, '%s: a key field of %d bytes' % (name, field))
            paddings.append(padding)
        if len(paddings) == 2:
            check(paddings[0] != paddings[1], name + ': fresh padding in every run')
    check(xor(TUTORIAL) == TUTORIAL_KEY, 'the tutorial components form the tutorial key')

    shared = kbpk_file('shared', 'DD7515F2BFC17F85CE48F3CA25CB21F6', 0o644)
    r = run(['-key-type', 'DES', '-tr31', 'B0000P0TE00E0000', '-kbpk-file', shared], TUTORIAL)
    check(r.returncode == 1 and r.stdout == '' and
          r.stderr == 'keysplit-combine: KBPK file (-kbpk-file): "%s" can be used by its group or others '
                      '(mode 0644); make it private: chmod 600 "%s"\n' % (shared, shared),
          'a KBPK file others can read is refused (%r)' % r.stderr)

if failures:
    print('%d failed' % len(failures))
    sys.exit(1)
print('all passed')
