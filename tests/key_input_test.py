#!/usr/bin/env python3
"""The key on standard input, as users give it to the real program.

Through a pipe (printf '%s\\n' KEY | keysplit -input - ...) and through a pseudo-terminal,
as a person types it: the prompt appears on the terminal and nowhere else, the key typed is
not echoed, the report on standard output has the usual shape with parts that XOR to the
key, and the terminal's settings are back as they were when the program has ended, also
when it was interrupted with Ctrl-C at the prompt.

    key_input_test.py <keysplit>
"""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import time

PROGRAM = sys.argv[1]
KEY = '000102030405060708090A0B0C0D0E0F'
ARGS = ['-input', '-', '-key-type', 'AES', '-parts', '3', '-output-range', '4']
PROMPT = 'key value (-input): '
# printf '%s' 000102030405060708090A0B0C0D0E0F | xxd -r -p |
#   openssl enc -aes-128-ecb -nopad -K 000102030405060708090A0B0C0D0E0F | xxd -p
#   -> 0a940bb5416ef045f1c39458c653ea5a
KEY_MAC = '0A940BB5'

failures = []


def check(ok, what):
    print(('ok    ' if ok else 'FAIL  ') + what)
    if not ok:
        failures.append(what)


def check_report(out, what):
    """Three parts that XOR to KEY and the known key MAC."""
    m = re.fullmatch(r'\n  A Part: ([0-9A-F]{32})\n  A MAC : [0-9A-F]{8}\n  B Part: ([0-9A-F]{32})\n'
                     r'  B MAC : [0-9A-F]{8}\n  C Part: ([0-9A-F]{32})\n  C MAC : [0-9A-F]{8}\n'
                     r'Key MAC : ([0-9A-F]{8})\n', out)
    check(m is not None, f'{what}: report shape')
    if m:
        parts = [int(p, 16) for p in m.groups()[:3]]
        check(parts[0] ^ parts[1] ^ parts[2] == int(KEY, 16), f'{what}: the parts XOR to the key')
        check(m[4] == KEY_MAC, f'{what}: key MAC')


def piped(stdin_text):
    return subprocess.run([PROGRAM] + ARGS, input=stdin_text.encode(), capture_output=True, timeout=30)


def test_pipe():
    for ending in ['\n', '\r\n', '']:
        run = piped(KEY + ending)
        what = f'pipe, line ending {ending!r}'
        check(run.returncode == 0 and run.stderr == b'', f'{what}: status 0, nothing on standard error')
        check_report(run.stdout.decode(), what)
    run = piped('')
    check((run.returncode, run.stdout, run.stderr) == (1, b'key value (-input) not specified\n', b''),
          'pipe, empty: not specified, status 1')
    run = piped('0123456789ABCDEG\n')
    check((run.returncode, run.stdout, run.stderr) ==
          (1, b'', b'keysplit: key value (-input): column 16 is not a hex digit\n'),
          'pipe, not hexadecimal: refused with the column, status 1')
    run = piped(' '.join(KEY[i:i + 4] for i in range(0, len(KEY), 4)).lower() + '\n')
    check(run.returncode == 0 and run.stderr == b'', 'pipe, groups of lower-case digits: status 0')
    check_report(run.stdout.decode(), 'pipe, groups of lower-case digits')


def test_arguments_overwritten_before_waiting():
    """With an earlier -input KEY and then -input -, the key leaves the process list before the
    program waits for standard input, not once it has read it."""
    earlier = 'FFEEDDCCBBAA99887766554433221100'
    child = subprocess.Popen([PROGRAM, '-input', earlier] + ARGS, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    cmdline = f'/proc/{child.pid}/cmdline'
    end = time.monotonic() + 10
    shown = True
    while time.monotonic() < end:
        with open(cmdline, 'rb') as f:
            words = f.read()
        # Right after exec the file can be empty for a moment: only the program's own words count.
        shown = b'-key-type' not in words or earlier.encode() in words
        if not shown:
            break
        time.sleep(0.01)
    check(not shown and child.poll() is None, 'waiting on a pipe: the earlier key is gone from /proc/<pid>/cmdline')
    out, err = child.communicate((KEY + '\n').encode(), timeout=30)
    check(child.returncode == 0 and err == b'', 'waiting on a pipe: then the key read, status 0')
    check_report(out.decode(), 'waiting on a pipe')


def read_terminal(master, until, timeout=10.0):
    """What the terminal shows until `until` appears in it (or the time is up, or it closes)."""
    shown = b''
    end = time.monotonic() + timeout
    while until.encode() not in shown and time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                data = os.read(master, 1024)
            except OSError:  # EIO: the last holder of the terminal closed it
                break
            if not data:
                break
            shown += data
    return shown.decode(errors='replace')


def start_on_terminal():
    """keysplit with a new pseudo-terminal as its controlling terminal and standard input;
    standard output and standard error are pipes."""
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)

    def become_terminal_session():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    child = subprocess.Popen([PROGRAM] + ARGS, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=become_terminal_session)
    return master, slave, before, child


def test_terminal():
    master, slave, before, child = start_on_terminal()
    shown = read_terminal(master, PROMPT)
    check(shown == PROMPT, f'terminal: the prompt is shown on the terminal ({shown!r})')
    check((termios.tcgetattr(slave)[3] & termios.ECHO) == 0, 'terminal: the echo is off at the prompt')
    os.write(master, (KEY + '\r').encode())  # Enter sends CR; the terminal makes it a line feed
    out, err = child.communicate(timeout=30)
    shown += read_terminal(master, '\n', timeout=2)
    check(KEY not in shown, f'terminal: the key is not echoed (terminal showed {shown!r})')
    check(shown == PROMPT + '\r\n', 'terminal: the line is ended after the answer')
    check(child.returncode == 0 and err == b'', 'terminal: status 0, nothing on standard error')
    check(PROMPT.encode() not in out, 'terminal: the prompt is not on standard output')
    check_report(out.decode(), 'terminal')
    check(termios.tcgetattr(slave) == before, 'terminal: settings restored after the run')
    os.close(master)
    os.close(slave)


def test_interrupt():
    master, slave, before, child = start_on_terminal()
    read_terminal(master, PROMPT)
    os.write(master, b'0001\x03')  # part of a key, then Ctrl-C
    out, err = child.communicate(timeout=30)
    check(child.returncode == -signal.SIGINT, f'Ctrl-C: ended by SIGINT (status {child.returncode})')
    check(out == b'', 'Ctrl-C: nothing on standard output')
    check(termios.tcgetattr(slave) == before, 'Ctrl-C: terminal settings restored')
    os.close(master)
    os.close(slave)


def test_stop():
    """Ctrl-Z at the prompt, then fg, under a shell with job control (a process group of its
    own, whose stop the kernel does not discard): stopped, the terminal echoes; continued,
    the echo is off and the prompt is shown again, and what was typed before is gone."""
    script = 'set -m; "$@"; read -r _; fg'
    pid, master = pty.fork()
    if pid == 0:
        os.execv(shutil.which('bash'), ['bash', '-c', script, 'bash', PROGRAM] + ARGS)
    echo_on = lambda: bool(termios.tcgetattr(master)[3] & termios.ECHO)
    shown = read_terminal(master, PROMPT)
    check(shown.endswith(PROMPT) and not echo_on(), 'stop: the prompt with the echo off')
    os.write(master, b'0001\x1a')  # a piece of the key, then Ctrl-Z
    end = time.monotonic() + 10
    while not echo_on() and time.monotonic() < end:
        time.sleep(0.05)
    check(echo_on(), 'stop: the terminal echoes while the program is stopped')
    os.write(master, b'\r')  # the shell's read; then fg
    shown = read_terminal(master, PROMPT)
    check(shown.endswith(PROMPT), f'stop: the prompt shown again after fg ({shown!r})')
    check(not echo_on(), 'stop: the echo off again after fg')
    os.write(master, (KEY + '\r').encode())
    shown = read_terminal(master, 'Key MAC : ', timeout=10) + read_terminal(master, '\n', timeout=2)
    check(f'Key MAC : {KEY_MAC}' in shown, 'stop: the key typed after fg, not the piece before, was split')
    check('0001' not in shown.split(PROMPT)[0], 'stop: the piece typed before the stop was not echoed')
    _, status = os.waitpid(pid, 0)
    check(os.waitstatus_to_exitcode(status) == 0, 'stop: the shell and the program ended with status 0')
    os.close(master)


test_pipe()
test_arguments_overwritten_before_waiting()
test_terminal()
test_interrupt()
test_stop()
sys.exit(1 if failures else 0)
