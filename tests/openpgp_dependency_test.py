"""The OpenPGP library is an optional dependency of the released keysplit, and declared as one:
- the program does not link librnp (no NEEDED entry), and a run without -recipient never
  loads it, while a run with one does (the dynamic loader's own account, LD_DEBUG=files);
- the program carries a .note.dlopen note (owner "FDO", type 0x407c0c0a) whose JSON names
  librnp.so.0 as a recommended dependency, for packaging tools to read;
- the Debian package recommends librnp0 (the CPack configuration of the build).

usage: openpgp_dependency_test.py RELEASE_TREE KEY_DIR
"""

import json
import os
import struct
import subprocess
import sys
import tempfile

tree, keys = sys.argv[1], os.path.abspath(sys.argv[2])
program = os.path.abspath(os.path.join(tree, "keysplit"))
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


dynamic = subprocess.run(["readelf", "-dW", program], capture_output=True, text=True, check=True).stdout
needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
if any("librnp" in line or "botan" in line for line in needed):
    fail("keysplit links the OpenPGP library: " + " ".join(needed))


def loaded_libraries(args, cwd):
    done = subprocess.run([program] + args, cwd=cwd, capture_output=True, text=True,
                          env=dict(os.environ, LD_DEBUG="files"), stdin=subprocess.DEVNULL)
    return done.returncode, done.stderr


with tempfile.TemporaryDirectory(prefix="keysplit-dependency-") as work:
    os.mkdir(os.path.join(work, "plain"))
    os.mkdir(os.path.join(work, "sealed"))
    common = ["-generate", "16", "-key-type", "DES", "-parts", "2"]
    status, log = loaded_libraries(common + ["-forms", "plain"], work)
    if status != 0 or "librnp" in log:
        fail(f"a run without -recipient (status {status}) loads librnp")
    status, log = loaded_libraries(
        common + ["-forms", "sealed", "-recipient", "A=" + os.path.join(keys, "cv25519.asc")], work)
    if status != 0 or "librnp.so.0" not in log:
        fail(f"a run with -recipient (status {status}) does not load librnp.so.0 (as the loader tells)")

with tempfile.TemporaryDirectory(prefix="keysplit-note-") as work:
    section = os.path.join(work, "note")
    copied = subprocess.run(["objcopy", "-O", "binary", "--only-section=.note.dlopen", program, section],
                            capture_output=True, text=True)
    data = open(section, "rb").read() if copied.returncode == 0 and os.path.exists(section) else b""
    notes = []
    while len(data) >= 12:
        name_size, description_size, kind = struct.unpack_from("<III", data)
        name_end = 12 + (name_size + 3) // 4 * 4
        description = data[name_end:name_end + description_size]
        notes.append((data[12:12 + name_size], kind, description))
        data = data[name_end + (description_size + 3) // 4 * 4:]
    if not notes:
        fail("keysplit has no .note.dlopen section")
    openpgp = []
    for owner, kind, description in notes:
        if owner != b"FDO\0" or kind != 0x407C0C0A:
            fail(f"a .note.dlopen note of owner {owner!r}, type {kind:#x}")
            continue
        try:
            entries = json.loads(description.rstrip(b"\0"))
        except ValueError as error:
            fail(f"a .note.dlopen note is not JSON: {error}: {description!r}")
            continue
        openpgp += [entry for entry in entries if entry.get("feature") == "openpgp"]
    # Other features (the Unicode library) have notes of their own.
    if openpgp != [{"feature": "openpgp", "description": openpgp[0].get("description") if openpgp else None,
                    "priority": "recommended", "soname": ["librnp.so.0"]}] or not openpgp[0].get("description"):
        fail(f"the .note.dlopen notes name for openpgp {openpgp!r}")

config = open(os.path.join(tree, "CPackConfig.cmake")).read()
recommends = [line for line in config.splitlines() if line.startswith("set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS ")]
if not recommends or "librnp0" not in recommends[0].split('"')[1].split(", "):
    fail("the Debian package keysplit does not recommend librnp0")

if not failures:
    print("librnp: not linked, loaded only with -recipient, declared in .note.dlopen, recommended")
sys.exit(1 if failures else 0)
