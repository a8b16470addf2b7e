#!/usr/bin/env python3
"""Whether this machine's kernel starts 32-bit x86 programs itself, which
32-bit Wine needs: where it cannot, Wine fails at once, or through a
binfmt_misc emulator takes minutes for every start, so the 32-bit Windows
build is only built and inspected there.

usage: i386_probe.py probe [VERDICT]
       i386_probe.py run VERDICT [--without-emulator] -- COMMAND...

probe  starts a tiny i386 program, with a time limit of a few seconds; exits
       0 if the kernel ran it, SKIP if not, with the reason on standard
       output, and keeps the verdict in the file VERDICT if one is named.
run    runs COMMAND where the verdict (probed again if VERDICT is missing)
       says 32-bit programs start; elsewhere it prints the reason and exits
       SKIP, or with --without-emulator runs COMMAND with BYTEPATCH_EMULATOR
       empty, so that what does not need the program running is still done.
"""
import errno
import os
import struct
import subprocess
import sys
import tempfile

SKIP = 77  # the tests' SKIP_RETURN_CODE
TIME_LIMIT = 5  # seconds: the program does nothing, natively it takes a millisecond
EXIT_STATUS = 32  # what the program exits with, so that its own code is seen to have run
BASE = 0x08048000


def program():
    """A static i386 ELF executable that reads one byte from standard input
    and exits with EXIT_STATUS: it waits for that byte, so that how it was
    started can be seen while it runs."""
    code = bytes([
        0x31, 0xC0,        # xor  eax, eax
        0x50,              # push eax            a word of stack to read into
        0x89, 0xE1,        # mov  ecx, esp
        0x31, 0xDB,        # xor  ebx, ebx       standard input
        0x31, 0xD2,        # xor  edx, edx
        0x42,              # inc  edx            one byte
        0xB0, 0x03,        # mov  al, 3          read
        0xCD, 0x80,        # int  0x80
        0x31, 0xC0,        # xor  eax, eax
        0x40,              # inc  eax            exit
        0xB3, EXIT_STATUS, # mov  bl, EXIT_STATUS
        0xCD, 0x80,        # int  0x80
    ])
    header_size, segment_header_size = 52, 32
    size = header_size + segment_header_size + len(code)
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)  # 32-bit, little-endian, version 1
    header = struct.pack("<16sHHIIIIIHHHHHH", ident, 2, 3, 1,  # executable, i386, version 1
                         BASE + header_size + segment_header_size, header_size, 0, 0,
                         header_size, segment_header_size, 1, 0, 0, 0)
    segment = struct.pack("<IIIIIIII", 1, 0, BASE, BASE, size, size, 5, 0x1000)  # loaded, read and execute
    return header + segment + code


def probe(directory):
    """None if the kernel itself runs an i386 program, else why not."""
    path = os.path.join(directory, "i386-probe")
    with open(path, "wb") as file:
        file.write(program())
    os.chmod(path, 0o755)
    try:
        process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
    except OSError as failure:
        if failure.errno == errno.ENOEXEC:
            return "this kernel cannot start 32-bit x86 programs (Exec format error)"
        return f"a 32-bit x86 program could not be started: {failure.strerror}"
    try:
        # A binfmt_misc entry for i386 programs starts an emulator in their
        # place, even on a kernel that could run them itself; Wine's 32-bit
        # loader would go the same way.
        try:
            started = os.readlink(f"/proc/{process.pid}/exe")
        except OSError as failure:
            return f"how a 32-bit x86 program is started cannot be seen: {failure.strerror}"
        if os.path.realpath(started) != os.path.realpath(path):
            return f"32-bit x86 programs are started through {started} (binfmt_misc), not by this kernel"
        try:
            process.communicate(b"\n", timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            return f"a 32-bit x86 program that does nothing did not end within {TIME_LIMIT} s"
        if process.returncode != EXIT_STATUS:
            return f"a 32-bit x86 program ended with {process.returncode}, not {EXIT_STATUS}"
        return None
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()


def probe_into(verdict):
    """Probes, beside the verdict file if there is one (a temporary directory
    may not allow programs to run), and keeps the result there."""
    if verdict is None:
        with tempfile.TemporaryDirectory(prefix="i386-probe-") as directory:
            return probe(directory)
    if os.path.exists(verdict):
        os.remove(verdict)
    reason = probe(os.path.dirname(os.path.abspath(verdict)))
    with open(verdict, "w") as file:
        file.write(f"no: {reason}\n" if reason else "yes\n")
    return reason


def read_verdict(verdict):
    try:
        with open(verdict) as file:
            line = file.readline().rstrip("\n")
    except FileNotFoundError:
        return probe_into(verdict)
    return None if line == "yes" else line.removeprefix("no: ")


def main():
    arguments = sys.argv[1:]
    if arguments[:1] == ["probe"] and len(arguments) <= 2:
        reason = probe_into(arguments[1] if len(arguments) == 2 else None)
        print(f"32-bit x86 programs cannot run here: {reason}" if reason
              else "this kernel starts 32-bit x86 programs")
        return SKIP if reason else 0
    if arguments[:1] == ["run"] and "--" in arguments:
        options, command = arguments[1:arguments.index("--")], arguments[arguments.index("--") + 1:]
        if command and len(options) in (1, 2) and options[1:] in ([], ["--without-emulator"]):
            reason = read_verdict(options[0])
            environment = dict(os.environ)
            if reason is not None:
                if options[1:] != ["--without-emulator"]:
                    print(f"skipped: the 32-bit Windows program cannot run here: {reason}")
                    return SKIP
                print(f"running without the emulator: {reason}", flush=True)
                environment["BYTEPATCH_EMULATOR"] = ""
            os.execvpe(command[0], command, environment)
    print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
