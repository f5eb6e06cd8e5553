"""The README's ceremony can be followed as written: the ```sh blocks of its section "A
ceremony, step by step" run in order, as one shell session in an empty temporary directory,
with the programs on PATH, and each block's standard output must be what the ```text block
after it shows. A block shown without output must print nothing.

The shown output is real output of one run, and some of it differs in every run (check
values of a drawn key, time stamps, key blocks, SHA-256 values): a word of the shown output
that holds six or more hexadecimal digits in a row stands for any word of its length. Every
other character, spaces included, must match.

usage: readme_ceremony_test.py README PROGRAM_DIR... [--update]

With --update the README's ```text blocks of the section are rewritten with this run's
output instead (after the programs' output changed on purpose; read the diff before
committing it).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SECTION = "## A ceremony, step by step"
FENCE = re.compile(r"^( *)```(\w*)$")
RANDOM_WORD = re.compile(r"[0-9A-Fa-f]{6}")

args = sys.argv[1:]
update = "--update" in args
args = [a for a in args if a != "--update"]
if len(args) < 2:
    sys.exit(__doc__)
readme, program_dirs = args[0], [os.path.abspath(d) for d in args[1:]]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def read_section(lines):
    """The section's ```sh blocks, each with the ```text block that shows its output (or
    None), as dicts: code (the block's lines, unindented), output (index range of the
    shown lines in the README), indent (of the shown block's fence)."""
    try:
        first = lines.index(SECTION) + 1
    except ValueError:
        fail(f'{readme} has no line "{SECTION}"')
    last = next((i for i in range(first, len(lines)) if lines[i].startswith("## ")), len(lines))
    steps = []
    i = first
    while i < last:
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, language = opening.groups()
        end = next((j for j in range(i + 1, last) if lines[j] == indent + "```"), None)
        if end is None:
            fail(f"{readme} line {i + 1}: the block is not closed in its section")
        body = [line[len(indent):] if line.startswith(indent) else line.lstrip() for line in lines[i + 1:end]]
        if language == "sh":
            steps.append({"code": body, "line": i + 1, "output": None})
        elif language == "text":
            if not steps or steps[-1]["output"] is not None:
                fail(f"{readme} line {i + 1}: a ```text block that follows no ```sh block")
            steps[-1]["output"] = (i + 1, end)
            steps[-1]["indent"] = indent
        i = end + 1
    if not any(step["output"] for step in steps):
        fail(f"{readme}: its ceremony section has no ```sh block with its output shown")
    return steps


def run(steps):
    """Runs every block in one bash session; returns each block's standard output."""
    work = tempfile.mkdtemp(prefix="readme-ceremony-")
    outputs = tempfile.mkdtemp(prefix="readme-ceremony-out-")
    try:
        script = [
            "set -euo pipefail",
            # The agent that gpg starts for the rehearsal's keys ends with the session.
            "trap 'gpgconf --kill gpg-agent >/dev/null 2>&1 || true' EXIT",
            f"cd '{work}'",
        ]
        for n, step in enumerate(steps):
            script += [f"echo {n} > '{outputs}/reached'", "{", *step["code"], f"}} > '{outputs}/{n}'"]
        script.append(f"echo done > '{outputs}/reached'")
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join(program_dirs + [env.get("PATH", "/usr/bin:/bin")])
        # The blocks name their own GnuPG home and SoftHSM configuration; one they forgot
        # must not reach the tester's own.
        env["HOME"] = work
        for name in ("GNUPGHOME", "SOFTHSM2_CONF"):
            env.pop(name, None)
        result = subprocess.run(["bash", "-c", "\n".join(script)], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=300, check=False)
        with open(os.path.join(outputs, "reached"), encoding="utf-8") as f:
            reached = f.read().strip()
        if result.returncode != 0 or reached != "done":
            step = steps[int(reached)] if reached.isdigit() else steps[0]
            print(result.stderr.decode(errors="replace"), end="")
            fail(f"{readme} line {step['line']}: the block ended with status {result.returncode}:\n"
                 + "\n".join(step["code"]))
        texts = []
        for n in range(len(steps)):
            with open(os.path.join(outputs, str(n)), encoding="utf-8") as f:
                texts.append(f.read())
        return texts
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(outputs, ignore_errors=True)


def line_pattern(shown):
    """A shown line as a pattern: words with a run of hex digits match any word of their
    length, everything else itself."""
    regex = ""
    for part in re.split(r"( +)", shown):
        regex += "[^ ]{%d}" % len(part) if RANDOM_WORD.search(part) else re.escape(part)
    return re.compile(regex + r"\Z")


with open(readme, encoding="utf-8") as f:
    lines = f.read().split("\n")
steps = read_section(lines)
outputs = run(steps)

failures = []
for step, printed in zip(reversed(steps), reversed(outputs)):  # from the end: updates keep indices
    printed_lines = printed.split("\n")
    if printed_lines[-1] == "":
        printed_lines.pop()
    where = f"{readme} line {step['line']}"
    if step["output"] is None:
        if printed_lines:
            failures.append(f"{where}: the block prints, but the README shows no ```text block:\n{printed}")
        continue
    first, end = step["output"]
    if update:
        lines[first:end] = [step["indent"] + line if line else "" for line in printed_lines]
        continue
    shown = [line[len(step["indent"]):] for line in lines[first:end]]
    if len(shown) != len(printed_lines) or not all(
            line_pattern(s).match(p) for s, p in zip(shown, printed_lines)):
        failures.append(f"{where}: the README shows\n" + "\n".join(shown) + "\nbut the block printed\n" + printed)

if update:
    with open(readme, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    print(f"{readme}: the output of {sum(1 for s in steps if s['output'])} blocks rewritten")
for message in reversed(failures):
    print("FAIL: " + message)
if failures:
    print("(after a deliberate change of the output: readme_ceremony_test.py --update, then read the diff)")
    sys.exit(1)
print(f"{readme}: {len(steps)} ceremony blocks ran as written and printed what is shown")
