#!/usr/bin/env python3
"""keysplit-combine at a real terminal: a pseudo-terminal is its standard input, output and
error, and this script types at it as a custodian would.

Checks that every prompt appears on the terminal, that no component typed is echoed back,
that each component's KCV is shown right after it is entered (before the next prompt), that
the expected-KCV answers are echoed (they are not secret), and that the terminal's echo is on
again when the program ends. Then what a ceremony meets: the number of components asked for
without -parts; a bad digit, a parity error and a KCV that does not match the form, each said
on the terminal and the component asked for again, the echo off; Ctrl-Z and fg under a shell
with job control, after which the prompt is shown again with the echo off; and a custodian's
receipt check (-receipt) of one typed component against the KCV on its form.

Known answers: the components of the EFTlab BP-CCALC tutorial "Key exchange session
preparation", whose ECB KCVs are CAEBAA, DF9B9A, 83EBC1 and the key's DDA8BA.

usage: combine_terminal_test.py path/to/keysplit-combine
"""
import os
import pty
import select
import shutil
import tempfile
import sys
import termios
import time

PROGRAM = sys.argv[1]
COMPONENTS = ["3B577FB3FD756DDFE62F6B52751580E0", "D9CDE338A104A789859E76150B543251",
              "1032D0581A31D64FADD08991945E0D3E"]
TIMEOUT = 20.0

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


class Terminal:
    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(argv[0], argv)
        self.seen = b""
        self.at = 0  # how much of `seen` read_until has returned

    def read_until(self, text):
        """Reads what the terminal shows until `text`; returns what it shows from the end of
        the last call up to and including `text`."""
        start = self.at
        deadline = time.monotonic() + TIMEOUT
        while text.encode() not in self.seen[start:]:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise TimeoutError(f"waited for {text!r}; the terminal shows:\n{self.seen.decode(errors='replace')}")
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:  # the program has ended and closed the terminal
                chunk = b""
            if not chunk:
                raise EOFError(f"ended before {text!r}; the terminal shows:\n{self.seen.decode(errors='replace')}")
            self.seen += chunk
        self.at = self.seen.index(text.encode(), start) + len(text)
        return self.seen[start:self.at].decode()

    def echo_on(self):
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def type(self, line):
        os.write(self.fd, line.encode() + b"\r")

    def finish(self):
        rest = b""
        while True:
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            rest += chunk
        self.seen += rest
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)


def ceremony():
    t = Terminal([PROGRAM, "-key-type", "DES", "-parts", "3", "-print-key"])
    expected = ["CAEBAA", "", "83EBC1"]
    kcvs = ["CAEBAA", "DF9B9A", "83EBC1"]
    for i, letter in enumerate("ABC"):
        t.read_until(f"Enter component {letter}: ")
        # The prompt is up: the echo must already be off.
        check(not t.echo_on(), f"echo on at the prompt for component {letter}")
        t.type(COMPONENTS[i])
        shown = t.read_until(f"Expected KCV of component {letter} (Enter to skip): ")
        check(f"KCV of component {letter}: {kcvs[i]}" in shown,
              f"KCV of {letter} not shown after its entry: {shown!r}")
        check(COMPONENTS[i] not in shown, f"component {letter} echoed")
        check(t.echo_on(), f"echo still off when the expected KCV of {letter} is asked for")
        t.type(expected[i])
        echoed = t.read_until("\n")
        check(expected[i] in echoed, f"the expected KCV of {letter} typed was not echoed: {echoed!r}")
    shown = t.read_until("Expected KCV of the key (Enter to skip): ")
    check("KCV of the key: DDA8BA" in shown, f"key KCV not shown: {shown!r}")
    t.type("DDA8BA")
    status = t.finish()
    text = t.seen.decode(errors="replace")
    check(status == 0, f"status {status}")
    for line in ["  A KCV : CAEBAA  ok", "  B KCV : DF9B9A\r\n", "  C KCV : 83EBC1  ok", "Key KCV : DDA8BA  ok",
                 "Key     : F2A84CD346401C19CE6194D6EA1FBF8F"]:
        check(line in text, f"missing {line!r}")
    for c in COMPONENTS:
        check(c not in text and c.lower() not in text, "a component appears on the terminal")
    return text


def interrupted():
    """Ctrl-C at the component prompt: the program ends and the echo is back on. Without
    -parts the number of components is asked for first, with the echo on."""
    t = Terminal([PROGRAM, "-key-type", "DES"])
    t.read_until("Number of components (2 to 9): ")
    check(t.echo_on(), "echo off when the number of components is asked for")
    t.type("2")
    check("2" in t.read_until("Enter component A: "), "the number typed was not echoed")
    check(not t.echo_on(), "echo on at the prompt")
    os.write(t.fd, b"3B57\x03")
    status = t.finish()
    check(status != 0, f"status {status} after Ctrl-C")
    check(t.echo_on(), "echo left off after Ctrl-C")
    check(b"3B57" not in t.seen, "the partial component was echoed")


def enter(t, letter, component, expected=""):
    """Types a component at its prompt and the expected KCV at the next; returns what the
    terminal showed in between."""
    t.read_until(f"Enter component {letter}: ")
    check(not t.echo_on(), f"echo on at the prompt for component {letter}")
    t.type(component)
    shown = t.read_until(f"Expected KCV of component {letter} (Enter to skip): ")
    t.type(expected)
    return shown


def re_entry():
    """A bad digit, a parity error and a KCV that does not match the form: each said on the
    terminal, and the same component asked for again with the echo off; the run goes on."""
    t = Terminal([PROGRAM, "-key-type", "DES", "-parts", "3", "-parity", "odd", "-print-key"])
    t.read_until("Enter component A: ")
    t.type("3B577FB3FD756DDFE62F6B5275158OE0")  # the letter O for a zero
    shown = t.read_until("Enter component A: ")
    check("component A: column 30 is not a hex digit; enter component A again" in shown,
          f"no fault shown for a bad digit: {shown!r}")
    check(not t.echo_on(), "echo on when component A is asked for again")
    t.type("3B577FB3FD756DDFE62F6B52751580E1")  # the last byte's parity made even
    shown = t.read_until("Enter component A: ")
    check("component A: byte 16 does not have odd parity; enter component A again" in shown,
          f"no fault shown for a parity error: {shown!r}")
    t.type(COMPONENTS[0])
    t.read_until("Expected KCV of component A (Enter to skip): ")
    t.type("CAEBAA")
    # B with two digits swapped: its KCV does not match the form.
    shown = enter(t, "B", "D9CDE338A104A789859E76150B543215", "DF9B9A")
    shown = t.read_until("Enter component B again? [y/N]: ")
    check("The KCV of component B does not match the form." in shown, f"no mismatch said: {shown!r}")
    t.type("y")
    enter(t, "B", COMPONENTS[1], "DF9B9A")
    enter(t, "C", COMPONENTS[2], "83EBC1")
    t.read_until("Expected KCV of the key (Enter to skip): ")
    t.type("DDA8BA")
    status = t.finish()
    text = t.seen.decode(errors="replace")
    check(status == 0, f"re-entry: status {status}")
    for line in ["  A KCV : CAEBAA  ok", "  B KCV : DF9B9A  ok", "  C KCV : 83EBC1  ok", "Key KCV : DDA8BA  ok",
                 "Key     : F2A84CD346401C19CE6194D6EA1FBF8F"]:
        check(line in text, f"re-entry: missing {line!r}")
    for c in COMPONENTS + ["3B577FB3FD756DDFE62F6B5275158OE0", "D9CDE338A104A789859E76150B543215"]:
        check(c not in text, "re-entry: a component appears on the terminal")
    check(t.echo_on(), "re-entry: echo left off")


def stopped_and_continued():
    """Ctrl-Z at the component prompt, then fg, under a shell with job control: while stopped
    the terminal echoes; once continued, the prompt is shown again with the echo off, and what
    was typed before the stop is gone."""
    script = 'set -m; "$@"; read -r _; fg'
    t = Terminal([shutil.which("bash"), "-c", script, "bash", PROGRAM, "-key-type", "DES", "-parts", "2", "-print-key"])
    t.read_until("Enter component A: ")
    os.write(t.fd, b"3B57\x1a")  # a piece of the component, then Ctrl-Z
    deadline = time.monotonic() + TIMEOUT
    while not t.echo_on() and time.monotonic() < deadline:
        time.sleep(0.05)
    check(t.echo_on(), "echo off while the program is stopped")
    t.type("")  # the shell's read: then fg
    t.read_until("Enter component A: ")
    check(not t.echo_on(), "echo on after fg")
    t.type(COMPONENTS[0])
    shown = t.read_until("Expected KCV of component A (Enter to skip): ")
    check("KCV of component A: CAEBAA" in shown, f"the piece typed before the stop was kept: {shown!r}")
    t.type("")
    enter(t, "B", COMPONENTS[1])
    t.read_until("Expected KCV of the key (Enter to skip): ")
    t.type("")
    status = t.finish()
    check(status == 0, f"after a stop: status {status}")
    key = format(int(COMPONENTS[0], 16) ^ int(COMPONENTS[1], 16), "032X")
    check(f"Key     : {key}" in t.seen.decode(errors="replace"), "after a stop: the key of A and B not printed")
    check(b"3B57" not in t.seen, "the piece typed before the stop was echoed")


def terminal_operands():
    """A terminal named as an operand (/dev/stdin at a terminal, /dev/tty, also after a file)
    is refused with one line before anything is read from it, so that nothing typed there is
    ever echoed. A program that reads it instead gets the components typed at the echoing
    terminal, and they show."""
    with tempfile.TemporaryDirectory(prefix="keysplit-combine-") as work:
        form = os.path.join(work, "A.txt")
        with open(form, "w") as f:
            f.write("  A Part: " + COMPONENTS[0] + "\n")
        for operands in (["/dev/stdin"], ["/dev/tty"], [form, "/dev/tty"]):
            named = operands[-1]
            t = Terminal([PROGRAM, "-key-type", "DES", "-print-key"] + operands)
            line = f"keysplit-combine: {named} is a terminal: components are typed at standard input without file operands"
            try:
                t.read_until(line)
            except (TimeoutError, EOFError):
                # Not refused: a custodian would type the components now.
                try:
                    for c in COMPONENTS[1:]:
                        t.type(c)
                    os.write(t.fd, b"\x04")
                except OSError:
                    pass
            status = t.finish()
            check(status == 1, f"{operands}: status {status}")
            check(line.encode() in t.seen, f"{operands}: no refusal: {t.seen!r}")
            for c in COMPONENTS[1:]:
                check(c.encode() not in t.seen, f"{operands}: a component typed shows on the terminal")


def receipt():
    """-receipt at a terminal: the custodian names the component, types it with the echo off and
    its KCV from the form; the verdict is printed, never the component nor its KCV before the
    verdict. A KCV that does not match gives status 1; none typed, nothing to confirm."""
    cases = [("B", COMPONENTS[1], "DF9B9A", 0, "  B KCV : DF9B9A  ok"),
             ("b", "D9CDE338A104A789859E76150B543215", "DF9B9A", 1, "  B KCV : "),  # two digits swapped
             ("C", COMPONENTS[2], "", 1, "keysplit-combine: nothing to confirm: no KCV or MAC line for component C")]
    for letter, component, kcv, want, line in cases:
        t = Terminal([PROGRAM, "-receipt", "-key-type", "DES"])
        t.read_until("Which component is it (A to I): ")
        check(t.echo_on(), "receipt: echo off when the letter is asked for")
        t.type(letter)
        t.read_until(f"Enter component {letter.upper()}: ")
        check(not t.echo_on(), "receipt: echo on at the component prompt")
        t.type(component)
        shown = t.read_until(f"Expected KCV of component {letter.upper()} (Enter to skip): ")
        check("KCV of" not in shown.replace("Expected KCV of", ""), f"receipt: a KCV shown before the verdict: {shown!r}")
        t.type(kcv)
        status = t.finish()
        text = t.seen.decode(errors="replace")
        check(status == want, f"receipt of {letter}: status {status}, expected {want}")
        check(line in text, f"receipt of {letter}: missing {line!r} in {text!r}")
        check(component not in text and component.lower() not in text, "receipt: the component appears")
        check("Key" not in text, "receipt: a key line")
        if want == 1 and kcv:
            check("MISMATCH (expected DF9B9A)" in text and "check values do not match: B" in text,
                  f"receipt: no mismatch said: {text!r}")
        check(t.echo_on(), "receipt: echo left off")


transcript = ""
try:
    transcript = ceremony()
    interrupted()
    re_entry()
    stopped_and_continued()
    terminal_operands()
    receipt()
except (TimeoutError, EOFError) as e:
    failures.append(str(e))

if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    print("--- terminal transcript:\n" + transcript)
    sys.exit(1)
print("terminal: prompts shown, components not echoed, a KCV after each entry, entries asked for again, "
      "echo restored, receipt checks")
