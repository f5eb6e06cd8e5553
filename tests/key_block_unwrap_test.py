#!/usr/bin/python3
"""Key blocks of the real keysplit-combine, unwrapped by an implementation of their own.

The unwrapping below is written from the format's description with pycryptodome (Debian's
python3-pycryptodome, module Cryptodome): the optional blocks read by their lengths (the
extended form too), the keys derived from the KBPK with CMAC, the key field decrypted in CBC
mode with the MAC as IV, the MAC checked over the header and the clear key field. It is first
shown to open published blocks (TR-31:2018 A.7.2.2 and A.7.4, and one with KS, KC and KP
blocks), then opens what the program printed: the MAC must verify, the key must be the key the
components form, and the key field must be padded as for the longest key of its algorithm (24
bytes TDES, 8 DES, 32 AES), with fresh random padding in every run. Every combination of
-tr31-block is opened and each optional block judged: KC and KP the check values computed
here, TS the time of the run, others as given, PB last, only when needed and as short as
can be, its data letters and digits. A KBPK file that others can read is refused by the real
program too. Last, a round trip: keysplit splits the key of a published block into forms,
keysplit-combine reads the forms and wraps the key under another KBPK with its KC, and that
block opens here to the first block's key.

    key_block_unwrap_test.py <keysplit-combine> <keysplit>
"""
import itertools
import os
import re
import stat
import subprocess
import sys
import tempfile
import time

from Cryptodome.Cipher import AES, DES, DES3
from Cryptodome.Hash import CMAC

PROGRAM = sys.argv[1]
KEYSPLIT = sys.argv[2]
failures = []


def check(ok, what):
    print(('ok    ' if ok else 'FAIL  ') + what)
    if not ok:
        failures.append(what)


def optional_blocks(block):
    """Returns ([(id, data)], end) of the optional blocks after the 16-character header."""
    blocks = []
    at = 16
    for _ in range(int(block[12:14])):
        block_id, length = block[at:at + 2], int(block[at + 2:at + 4], 16)
        start = at + 4
        if length == 0:  # extended: 2 hex digits N, then the length in N hex digits
            digits = int(block[at + 4:at + 6], 16)
            length = int(block[at + 6:at + 6 + digits], 16)
            start = at + 6 + digits
        blocks.append((block_id, block[start:at + length]))
        at += length
    return blocks, at


def unwrap(block, kbpk):
    """Returns (key, padding) of a version B or D block; raises ValueError if it does not open."""
    if int(block[1:5]) != len(block):
        raise ValueError('length digits %s, block of %d characters' % (block[1:5], len(block)))
    _, end = optional_blocks(block)
    header = block[:end]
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
    encrypted = bytes.fromhex(block[end:-2 * size])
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
    ('O1', 'AB2E09DB3EF0BA71E0CE6CD755C23A3B',
     'B0128B1TX00N0300KS18FFFF00A0200001E00000KC0C000169E3KP0C00ECAD626F9F1A826814AA066D86C8C18BD0E14033E1EBEC75BEDF5'
     '86E6E325F3AA8C0E5', 'BF82DAC6A33DF92CE66E15B70E5DCEB6'),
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



def kcv_data(key, aes):
    """The data of a KC or KP block: 00 and the legacy KCV for a TDES (or DES) key, 01 and the
    CMAC KCV (5 bytes) for an AES key."""
    if aes:
        return '01' + CMAC.new(key, bytes(16), ciphermod=AES).hexdigest().upper()[:10]
    cipher = DES.new(key, DES.MODE_ECB) if len(key) == 8 else DES3.new(key, DES3.MODE_ECB)
    return '00' + cipher.encrypt(bytes(8)).hex().upper()[:6]


O1_KEY = bytes.fromhex('BF82DAC6A33DF92CE66E15B70E5DCEB6')
O1_BLOCKS, _ = optional_blocks(
    'B0128B1TX00N0300KS18FFFF00A0200001E00000KC0C000169E3KP0C00ECAD626F9F1A826814AA066D86C8C18BD0E14033E1EBEC75BEDF5'
    '86E6E325F3AA8C0E5')
check(O1_BLOCKS == [('KS', 'FFFF00A0200001E00000'), ('KC', kcv_data(O1_KEY, False)),
                    ('KP', kcv_data(bytes.fromhex('AB2E09DB3EF0BA71E0CE6CD755C23A3B'), False))],
      'the published block O1 reads back its KS, and KC and KP as computed here')
ALNUM = re.compile('^[0-9A-Za-z]*$')


def utc_stamp(seconds):
    return time.strftime('%Y%m%d%H%M%SZ', time.gmtime(seconds))


def judge_blocks(name, block, asked, key, kbpk, aes_key, started):
    """Checks the optional blocks of `block` against those `asked` for, in order."""
    blocks, end = optional_blocks(block)
    size = 8 if block[0] == 'B' else 16
    expected_ids = [a[:2] for a in asked]
    ids = [b[0] for b in blocks]
    if ids[:len(asked)] != expected_ids:
        check(False, '%s: the blocks asked for, in order (%r)' % (name, ids))
        return
    ok = (end - 16) % size == 0
    for (block_id, data), wanted in zip(blocks, asked):
        if block_id == 'KC':
            ok = ok and data == kcv_data(key, aes_key)
        elif block_id == 'KP':
            ok = ok and data == kcv_data(kbpk, block[0] == 'D')
        elif block_id == 'TS':
            ok = ok and re.fullmatch(r'\d{14}Z', data) is not None and utc_stamp(started) <= data <= utc_stamp(time.time())
        else:
            ok = ok and data == wanted[2:]
    rest = blocks[len(asked):]
    pb_length = len(rest[0][1]) + 4 if rest else 0  # a PB block is short: its length in 2 digits
    need = (size - (end - 16 - pb_length) % size) % size
    if 0 < need < 4:
        need += size  # PB04, the shortest, holds no data
    if need:
        ok = ok and len(rest) == 1 and rest[0][0] == 'PB' and pb_length == need and bool(ALNUM.match(rest[0][1]))
    else:
        ok = ok and not rest
    check(ok, '%s: every optional block as asked, aligned by a PB only when needed (%s)' % (name, block[:end]))


with tempfile.TemporaryDirectory() as scratch:
    def private_file(name, text, mode=0o600):
        path = os.path.join(scratch, name)
        with open(path, 'w') as f:
            f.write(text + '\n')
        os.chmod(path, mode)
        return path

    LONG_KV = 'KV' + 'x' * 300  # more than 255 characters: the extended length form
    kinds = ['KC', 'KP', 'TS', 'KSFFFF00A0200001E00000']
    combos = [list(c) for n in range(1, len(kinds) + 1) for c in itertools.combinations(kinds, n)]
    combos += [list(reversed(kinds)), ['KC', LONG_KV], [LONG_KV, 'TS']]
    cases = [
        ('B, TDES key', 'DES', 'B0000P0TE00E0000', 'DD7515F2BFC17F85CE48F3CA25CB21F6', TUTORIAL),
        ('D, TDES key', 'DES', 'D0000P0TE00E0000', 'F45185EADC5B799819DC8F4C3B58EC73', TUTORIAL),
        ('B, DES key', 'DES', 'B0000D0DB00N0000', 'DD7515F2BFC17F85CE48F3CA25CB21F6', DES8),
        ('D, AES key', 'AES', 'D0000K0AB00E0000', '41' * 32, AES256),
    ]
    for case, key_type, header, kbpk_hex, components in cases:
        path = private_file('kbpk', kbpk_hex)
        kbpk = bytes.fromhex(kbpk_hex)
        for combo in combos:
            name = '%s, -tr31-block %s' % (case, ' '.join(c if len(c) < 30 else c[:6] + '...' for c in combo))
            args = ['-key-type', key_type, '-tr31', header, '-kbpk-file', path]
            for c in combo:
                args += ['-tr31-block', c]
            started = int(time.time())
            r = run(args, components)
            lines = r.stdout.splitlines()
            if r.returncode != 0 or not lines or not lines[-1].startswith('Key TR31: '):
                check(False, '%s: a key block line (status %d, %r)' % (name, r.returncode, r.stderr))
                continue
            block = lines[-1][len('Key TR31: '):]
            try:
                key, _ = unwrap(block, kbpk)
            except (ValueError, KeyError) as e:
                check(False, '%s: the block opens (%s)' % (name, e))
                continue
            check(key.hex().upper() == xor(components), name + ': the block holds the key')
            judge_blocks(name, block, combo, key, kbpk, key_type == 'AES', started)

    # The round trip: a published block (X9.143:2021 8.4.2, exportability S) split into forms
    # by keysplit, the forms read by keysplit-combine and the key wrapped again under an AES
    # KBPK with its KC.
    o2_kbpk = private_file('o2.kbpk', '1D22BF32387C600AD97F9B97A51311AC')
    o2 = private_file('o2.tr31', 'B0120B0TX12S0100KS1800604B120F929280000015CEB14B76D551F21EC43A75390FA118A98C6CB049E3'
                      'B9E864A5F4A8B9A5108A6DB5635C95B042D7')
    o2_key = bytes.fromhex('E8BC63E5479455E26577F715D587FE68')
    forms = os.path.join(scratch, 'forms')
    os.mkdir(forms)
    split = subprocess.run([KEYSPLIT, '-input-tr31', o2, '-kbpk-file', o2_kbpk, '-parts', '3', '-forms', forms],
                           capture_output=True, text=True)
    check(split.returncode == 0 and o2_key.hex().upper() not in split.stdout + split.stderr,
          'keysplit splits the key of a key block into forms, never showing it (%r)' % split.stderr)
    other = 'F45185EADC5B799819DC8F4C3B58EC73'
    other_path = private_file('other.kbpk', other)
    again = subprocess.run([PROGRAM, '-key-type', 'DES', '-tr31', 'D0000B0TX00S0000', '-tr31-block', 'KC', '-kbpk-file',
                            other_path] + [os.path.join(forms, f) for f in ('A.txt', 'B.txt', 'C.txt')],
                           capture_output=True, text=True)
    lines = again.stdout.splitlines()
    if again.returncode == 0 and lines and lines[-1].startswith('Key TR31: '):
        block = lines[-1][len('Key TR31: '):]
        try:
            key, _ = unwrap(block, bytes.fromhex(other))
            blocks, _ = optional_blocks(block)
            check(key == o2_key and blocks[0] == ('KC', kcv_data(o2_key, False)) and
                  block.startswith('D0128B0TX00S0200KC0C009A4212PB04'),  # 9A4212: the standard's KCV
                  'the forms form the key again, and it leaves under another KBPK with its KC (%s)' % block[:32])
        except (ValueError, KeyError) as e:
            check(False, 'the round trip block opens (%s)' % e)
    else:
        check(False, 'keysplit-combine reads the forms (status %d, %r)' % (again.returncode, again.stderr))

if failures:
    print('%d failed' % len(failures))
    sys.exit(1)
print('all passed')
