"""What a plain run of the released programs binds, maps and executes, judged in figures that
no machine's load can change (the times are in bench/, never here):

- each program's imports, every one bound by the dynamic linker at every start, are at most
  the number in LIMITS;
- the code outside the ceremony section (.text.ceremony, cmake/KeysplitLayout.cmake), which
  a run may map, is at most the size in LIMITS, and the ceremony section holds the ceremony
  functions in CEREMONY;
- the constructors of NOT_AT_START do not run at start: Nettle's x86-64 one asks the
  processor for its features (an exit to the hypervisor under virtualisation), which its
  functions do on their first call anyway, and the C++ runtime's emergency pool for
  exceptions takes 73 KiB of heap the programs never use;
- the plain runs of CASES, with every page of the ceremony sections (.text.ceremony and
  .rodata.ceremony) made inaccessible before the program's own code starts, end as they
  should: a plain run executes and reads nothing there. A run that does stops on SIGSEGV,
  and the test names the function it was in and the one that called it.

Runs inside gdb (its Python), on the release build.
usage: gdb -nx -batch -ex 'python ARGS = ["BUILD_DIR"]' -x start_path_test.py
"""
import os
import re
import shutil
import subprocess
import tempfile

import gdb

[build] = ARGS  # noqa: F821 (set by the caller, see usage)

# program: (imports at most, KiB of code outside the ceremony section at most). The imports:
# the C library's functions the programs call, Nettle's and the C++ runtime's code being
# linked in. The code a plain run may map: what plain runs of both programs need now (forms
# compared line for line, destinations, the record decided inline, Nettle's ciphers), with a
# few KiB to spare. Raise it only for code that plain runs execute.
LIMITS = {
    "keysplit": (61, 176),
    "keysplit-combine": (61, 220),
}
# Functions of each program that must lie in its ceremony section (one per layer classified).
CEREMONY = {
    "keysplit": ["keysplit::custody::writeFormFiles", "keysplit::unwrapKeyBlock", "keysplit::split::buildForms",
                 "keysplit::splitThreshold"],
    "keysplit-combine": ["keysplit::custody::RunRecorder::open", "keysplit::combine::loadKeyBlockKey",
                         "keysplit::combine::formFromShares", "keysplit::custody::rsaAesKeyWrap"],
}
# Constructors of the static libraries left out of the programs' start (cmake/KeysplitLayout.cmake).
NOT_AT_START = {"fat_init", "_GLOBAL__sub_I_eh_alloc.cc"}
KEY = "00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F"
# The components of the EFTlab tutorial "Key exchange session preparation" (key KCV DDA8BA).
COMPONENTS = "3B577FB3FD756DDFE62F6B52751580E0\nD9CDE338A104A789859E76150B543251\n1032D0581A31D64FADD08991945E0D3E\n"
# program, arguments, standard input, a line the output must have
CASES = [
    ("keysplit", "-version", None, r"^keysplit \d"),
    ("keysplit", f"-input {KEY} -key-type AES -parts 3 -block-mode CBC -output-range 4", None, r"^Key MAC : "),
    ("keysplit", f"-input {KEY[:48]} -key-type DES -parts 3 -output-range 4 -kcv -parity odd", None, r"^Key KCV : "),
    ("keysplit", "-input - -key-type AES -parts 2 -kcv", KEY[:32] + "\n", r"^Key KCV : "),
    ("keysplit-combine", "-version", None, r"^keysplit-combine \d"),
    ("keysplit-combine", "-key-type DES -parts 3", COMPONENTS, r"^Key KCV : DDA8BA$"),
    ("keysplit-combine", "-key-type DES -parts 3 -kcv-method CMAC", COMPONENTS, r"^Key KCV : "),
]

failures = []
work = tempfile.mkdtemp(prefix="keysplit-start-path-")


def fail(message):
    failures.append(message)
    print(f"FAIL: {message}")


def sections(program):
    """Each section of `program`: name -> (address, size, executable), from its file."""
    found = {}
    for line in subprocess.run(["readelf", "-SW", program], capture_output=True, text=True, check=True).stdout.split("\n"):
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
        if m:
            found[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16), "X" in m.group(4))
    return found


def init_array(program):
    """The names of the functions `program` runs before main (.init_array), from its file."""
    dump = subprocess.run(["readelf", "-x", ".init_array", program], capture_output=True, text=True,
                          check=True).stdout
    data = b"".join(bytes.fromhex("".join(m.group(1).split()))
                    for m in re.finditer(r"^\s*0x[0-9a-f]+ ((?:[0-9a-f]{8} ){1,4})", dump, re.M))
    addresses = {int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data) - 7, 8)}
    names = set()
    for line in subprocess.run(["nm", program], capture_output=True, text=True, check=True).stdout.split("\n"):
        fields = line.split()
        if len(fields) == 3 and int(fields[0], 16) in addresses:
            names.add(fields[2])
    return names


def check_file(name):
    program = os.path.join(build, name)
    most_imports, most_kib = LIMITS[name]
    imports = subprocess.run(["nm", "-D", "--undefined-only", program], capture_output=True, text=True,
                             check=True).stdout.split()
    imports = [word for word in imports if word != "U" and word != "w"]
    if len(imports) > most_imports:
        fail(f"{name} imports {len(imports)} symbols, more than {most_imports}: {' '.join(sorted(imports))}")
    found = sections(program)
    if ".text.ceremony" not in found or ".rodata.ceremony" not in found:
        fail(f"{name} has no ceremony sections (.text.ceremony, .rodata.ceremony): its ceremony code is "
             "laid out with the code every run touches")
        return None
    cold_start, cold_size, _ = found[".text.ceremony"]
    plain = sum(size for section, (_, size, code) in found.items() if code and section != ".text.ceremony")
    if plain > most_kib * 1024:
        fail(f"{name} has {plain} bytes of code outside its ceremony section, more than {most_kib} KiB")
    symbols = subprocess.run(["nm", "-C", program], capture_output=True, text=True, check=True).stdout
    for function in CEREMONY[name]:
        addresses = [int(m.group(1), 16) for m in re.finditer(rf"^([0-9a-f]+) [tT] {re.escape(function)}(\[abi:\w+\])?\(", symbols, re.M)]
        if not addresses:
            fail(f"{name}: no function {function}")
        elif not all(cold_start <= a < cold_start + cold_size for a in addresses):
            fail(f"{name}: {function} lies outside its ceremony section")
    constructors = init_array(program)
    unwanted = sorted(constructors & NOT_AT_START)
    if unwanted:
        fail(f"{name} runs these constructors at every start: {' '.join(unwanted)}")
    print(f"{name}: {len(imports)} imports, {plain} bytes of code outside the ceremony section "
          f"({cold_size} in it)")
    return found


def run_case(name, arguments, standard_input, expected, found):
    """Runs one case with the ceremony sections' pages inaccessible; returns nothing, notes faults."""
    program = os.path.join(build, name)
    what = f"{name} {arguments}"
    out_path = os.path.join(work, "out")
    redirect = f"> {out_path}"
    if standard_input is not None:
        in_path = os.path.join(work, "in")
        with open(in_path, "w") as f:
            f.write(standard_input)
        redirect += f" < {in_path}"
    for command in ["set pagination off", "set confirm off", "set startup-with-shell on", f"file {program}"]:
        gdb.execute(command, to_string=True)
    gdb.execute(f"starti {arguments} {redirect}", to_string=True)
    files = gdb.execute("info files", to_string=True)
    entry = int(re.search(r"Entry point: (0x[0-9a-f]+)", files).group(1), 16)
    # Where the file's sections lie in the process: the load address of .text, less its own.
    text = re.search(r"(0x[0-9a-f]+) - 0x[0-9a-f]+ is \.text\n", files)
    bias = int(text.group(1), 16) - found[".text"][0]
    # At the program's entry the dynamic linker has bound everything and the C library is
    # ready; none of the program's own code has run yet.
    gdb.execute(f"tbreak *{entry:#x}", to_string=True)
    gdb.execute("continue", to_string=True)
    page = int(gdb.parse_and_eval("(long)sysconf(30)"))  # _SC_PAGESIZE
    for section in (".text.ceremony", ".rodata.ceremony"):
        address, size, _ = found[section]
        start = (bias + address + page - 1) // page * page
        end = (bias + address + size) // page * page
        if end > start and int(gdb.parse_and_eval(f"(int)mprotect({start:#x}, {end - start:#x}, 0)")) != 0:
            fail(f"{what}: cannot protect {section}")
    gdb.execute("continue", to_string=True)
    if gdb.selected_inferior().pid != 0:
        frames = gdb.execute("bt 3", to_string=True).strip().replace("\n", "; ")
        fail(f"{what}: reached the ceremony sections: {frames}")
        gdb.execute("kill", to_string=True)
        return
    status = int(gdb.parse_and_eval("$_exitcode"))
    with open(out_path) as f:
        output = f.read()
    if status != 0 or not re.search(expected, output, re.M):
        fail(f"{what}: status {status}, output {output!r}")
    else:
        print(f"{what}: nothing of the ceremony sections executed or read")


for program in LIMITS:
    laid_out = check_file(program)
    if laid_out:
        for name, arguments, standard_input, expected in CASES:
            if name == program:
                run_case(name, arguments, standard_input, expected, laid_out)

shutil.rmtree(work, ignore_errors=True)
print(f"{len(failures)} failures" if failures else "start path holds")
gdb.execute(f"quit {1 if failures else 0}")
