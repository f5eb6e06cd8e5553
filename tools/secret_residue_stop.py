# Run by gdb (-x) for secret_residue_check.sh, with the convenience variable $residue_work
# naming the directory to write to, once the program was started under `catch syscall exit_group` and has stopped
# there: at the entry of its exit_group system call, after everything it held was released.
#
# Writes into residue_work:
#   limits, cmdline, status    /proc/<pid>/... as the finished run left them
#   smaps.before               /proc/<pid>/smaps, when it can be read as the run left it
#                              (as root; an ordinary user may not read it of a process that
#                              is not dumpable)
#   dumpable                   what prctl(PR_GET_DUMPABLE) returned to the process
#   smaps, maps                /proc/<pid>/smaps and maps, read once the process was made
#                              dumpable (which changes no mapping and no memory)
#   memory, memory.index       the bytes of every mapping that can hold run-time data, and
#                              one line per mapping: offset-in-memory start end perms path
#   done                       written last, once all of the above is there
#
# Nothing is run in the process: no function is called in it, so no stack frame is pushed
# over what its own frames left. The questions are put to the kernel by rewriting the
# system call the process is stopped in: its exit_group becomes prctl(PR_GET_DUMPABLE), and
# then, by stepping back onto the same `syscall` instruction, prctl(PR_SET_DUMPABLE, 1), so
# that /proc/<pid>/maps and mem can be read by an ordinary user too. (gcore is no use here:
# of a process that is not dumpable it dumps the read-only mappings of files and none of
# the MADV_DONTDUMP ones, where the secret pool is.) x86-64 only.
import os

import gdb

SYS_PRCTL = 157
SYS_EXIT_GROUP = 231
PR_GET_DUMPABLE = 3
PR_SET_DUMPABLE = 4


def register(name):
    return int(gdb.parse_and_eval('$' + name)) & 0xFFFFFFFFFFFFFFFF


def set_register(name, value):
    gdb.execute(f'set ${name} = {value}')


def work():
    return gdb.convenience_variable('residue_work').string()


def save(name, data):
    with open(os.path.join(work(), name), 'wb') as f:
        f.write(data)


def proc(pid, name):
    with open(f'/proc/{pid}/{name}', 'rb') as f:
        return f.read()


def is_run_time_data(perms, path):
    """Mappings whose contents the run wrote or could have written: anonymous ones (the
    secret pool, malloc's arenas and mmap'ed blocks, thread stacks), the heap, the stack and
    the writable segments of files. Left out: the read-only mappings of files (code and
    constants, such as a hex digit table, are no residue), the kernel's own [vvar], [vdso]
    and [vsyscall], and what cannot be read at all (guard pages)."""
    if 'r' not in perms:
        return False
    if path in ('[vvar]', '[vvar_vclock]', '[vdso]', '[vsyscall]'):
        return False
    return 'w' in perms or path == '' or path.startswith('[')


def stop_here():
    pid = gdb.selected_inferior().pid
    if pid == 0:
        raise gdb.GdbError('the program ended before its exit_group system call')
    if register('orig_rax') != SYS_EXIT_GROUP:
        raise gdb.GdbError(f'stopped in system call {register("orig_rax")}, not exit_group')

    # The readings of how the run left the process, before anything is changed.
    for name in ('limits', 'cmdline', 'status'):
        save(name, proc(pid, name))
    try:
        save('smaps.before', proc(pid, 'smaps'))
    except PermissionError:
        pass

    gdb.execute('catch syscall prctl')
    set_register('orig_rax', SYS_PRCTL)
    set_register('rdi', PR_GET_DUMPABLE)
    gdb.execute('continue')  # to the return of the rewritten call
    save('dumpable', str(register('rax')).encode())

    pc = register('pc')
    if bytes(gdb.selected_inferior().read_memory(pc - 2, 2)) != b'\x0f\x05':
        raise gdb.GdbError(f'no syscall instruction before {pc:#x}')
    set_register('pc', pc - 2)
    set_register('rax', SYS_PRCTL)
    set_register('rdi', PR_SET_DUMPABLE)
    set_register('rsi', 1)
    gdb.execute('continue')  # entry
    gdb.execute('continue')  # return
    if register('rax') != 0:
        raise gdb.GdbError(f'prctl(PR_SET_DUMPABLE, 1) returned {register("rax") - (1 << 64)}')

    save('smaps', proc(pid, 'smaps'))
    maps = proc(pid, 'maps').decode()
    save('maps', maps.encode())
    index = []
    offset = 0
    with open(f'/proc/{pid}/mem', 'rb', buffering=0) as mem, \
            open(os.path.join(work(), 'memory'), 'wb') as out:
        for line in maps.splitlines():
            fields = line.split(None, 5)
            start, end = (int(x, 16) for x in fields[0].split('-'))
            perms = fields[1]
            path = fields[5] if len(fields) > 5 else ''
            if not is_run_time_data(perms, path):
                continue
            mem.seek(start)
            data = mem.read(end - start)
            if len(data) != end - start:
                raise gdb.GdbError(f'read {len(data)} of the {end - start} bytes of {fields[0]} {path}')
            out.write(data)
            index.append(f'{offset} {start:x} {end:x} {perms} {path}')
            offset += len(data)
    save('memory.index', ('\n'.join(index) + '\n').encode())
    save('done', b'')


stop_here()
