"""Runs the real bytepatch program (through qemu-i386 or wine where the build
needs it) in a scratch directory and checks what it did.

Configured by the environment that CTest sets:
  BYTEPATCH_PROGRAM   the program
  BYTEPATCH_EMULATOR  the emulator command, ';'-separated, or empty
  BYTEPATCH_PLATFORM  linux or windows
  BYTEPATCH_VALGRIND  1 to run every Linux run under valgrind memcheck
"""
import os
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

PROGRAM = os.environ["BYTEPATCH_PROGRAM"]
EMULATOR = [part for part in os.environ.get("BYTEPATCH_EMULATOR", "").split(";") if part]
WINDOWS = os.environ.get("BYTEPATCH_PLATFORM") == "windows"
VALGRIND = os.environ.get("BYTEPATCH_VALGRIND") == "1"
NAME = os.path.basename(PROGRAM)

SIGNATURE = b"\xff\x2a\x01\x00"
# Distinctive times well in the past; tests of late dates use their own.
OLD_TIMES = (1234567890, 1300000000)
VALGRIND_FAILURE = 99
# Where big files cost memory instead of disk writes and syncs, if anywhere.
BIG_SCRATCH = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def text(message):
    """The bytes a message reaches the screen as: CRLF line ends on Windows."""
    data = message.encode("latin-1") if isinstance(message, str) else message
    return data.replace(b"\n", b"\r\n") if WINDOWS else data


def report(path, signature, count, find=".mbm", replace=".png", backup=None):
    """The report of a run that ends well; with nothing found, nothing was
    copied or written."""
    mis = "" if signature == 0xFF2A0100 else "mis"
    backup = backup if backup is not None else path + ".bak"
    if count == 0:
        return text(
            f"\n{NAME}: Report:\n"
            + "-" * 56 + "\n"
            f"Checked the signature of {path} ({mis}match) 0x{signature:08X}\n"
            f"Found no occurrence of '{find}' in file {path}\n"
            "Nothing was written\n\n")
    return text(
        f"\n{NAME}: Report:\n"
        + "-" * 56 + "\n"
        f"Checked the signature of {path} ({mis}match) 0x{signature:08X}\n"
        f"Backed up the original file {path} to {backup}\n"
        f"Changed {count} occurrence{'' if count == 1 else 's'} of '{find}' to '{replace}' in file {path}\n"
        f"Wrote updated file {path} to disk\n\n")


def error(message):
    """An error message as the program prints it: a line end, its name, two line ends."""
    return text(f"\n{NAME}: {message}\n\n")


# What Windows (as Wine tells it) says where Linux says these.
WINDOWS_CAUSES = {
    "No such file or directory": "File not found",
    "Is a directory": "Access denied",
    "Permission denied": "Access denied",
}


def failure(message, cause, windows_cause=None):
    """An error message that ends with the system's cause of the failure:
    Linux's text, or the one Windows gives for the same failure."""
    if WINDOWS:
        cause = windows_cause or WINDOWS_CAUSES.get(cause, cause)
    return error(f"{message}: {cause}")


def signature_question(path, found):
    return text(f"\n{NAME}: invalid signature for {path} - expected 0xFF2A0100, got 0x{found:08X}\n\n"
                "edit the file anyway? (not recommended) (yes/N): ")


def backup_question(backup):
    return text(f"\n{NAME}: backup {backup} exists - overwrite? (not recommended) (yes/N): ")


class Result:
    def __init__(self, code, out, err):
        self.code, self.out, self.err = code, out, err

    def __repr__(self):
        return f"exit {self.code}\nstdout {self.out!r}\nstderr {self.err!r}"


class Running:
    """A run started in the background: the process, what it has written to
    standard error so far, and its valgrind log if any."""

    def __init__(self, process, log):
        self.process, self.log, self.err = process, log, b""


class Case(unittest.TestCase):
    """A scratch directory per test; the program runs with it as its
    working directory, so that paths are plain relative names on every
    platform."""

    scratch_parent = None  # where the scratch directory is made; None: the system's temporary directory

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bytepatch-e2e-", dir=self.scratch_parent)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def require_room(self, size):
        status = os.statvfs(self.dir)
        if status.f_bavail * status.f_frsize < size:
            self.skipTest(f"needs {size >> 20} MiB free beside {self.dir}")

    def path(self, name):
        return os.path.join(self.dir, name)

    def make(self, name, content, times=OLD_TIMES):
        with open(self.path(name), "wb") as file:
            file.write(content)
        os.utime(self.path(name), times)
        return name

    def make_fresh(self, name, content, times=OLD_TIMES):
        """The target, with no backup of an earlier run beside it."""
        if os.path.lexists(self.path(name + ".bak")):
            os.remove(self.path(name + ".bak"))
        return self.make(name, content, times)

    def read(self, name):
        # Looking must not move the access time that later checks compare.
        status = os.stat(self.path(name))
        with open(self.path(name), "rb") as file:
            content = file.read()
        os.utime(self.path(name), ns=(status.st_atime_ns, status.st_mtime_ns))
        return content

    def times(self, name):
        status = os.stat(self.path(name))
        return (int(status.st_atime), int(status.st_mtime))

    def command(self, args, argv0=None):
        """The command line that runs the program on args, the executable to
        start when argument 0 is chosen, and the valgrind log if any."""
        command = list(EMULATOR)
        if argv0 is not None:
            self.assertIn(EMULATOR[:1], ([], ["qemu-i386"]), "argument 0 can be chosen on Linux only")
            if EMULATOR:
                command += ["-0", argv0]
        # valgrind cannot pass a chosen argument 0 on; those runs go without it.
        valgrind = VALGRIND and not WINDOWS and argv0 is None
        if valgrind:
            log = tempfile.NamedTemporaryFile(prefix="bytepatch-valgrind-", suffix=".log", delete=False)
            log.close()
            self.addCleanup(os.remove, log.name)
            command = ["valgrind", "-q", "--error-exitcode=%d" % VALGRIND_FAILURE, "--leak-check=full",
                       "--show-leak-kinds=all", "--errors-for-leak-kinds=all", "--log-file=" + log.name] + command
        command.append(os.path.abspath(PROGRAM))
        arguments = [os.fsencode(a) if isinstance(a, str) else a for a in args]
        executable = None
        if argv0 is not None and not EMULATOR:
            executable = command[-1]
            command[-1] = argv0
        return command + arguments, executable, log.name if valgrind else None

    def check_valgrind(self, code, log):
        if log is not None and code == VALGRIND_FAILURE:
            with open(log, encoding="latin-1") as report:
                self.fail("valgrind: " + report.read())

    def run_program(self, *args, stdin=b"", argv0=None, file_size_limit=None, timeout=120, user=None):
        command, executable, log = self.command(args, argv0)
        if user is not None and log is not None:
            os.chown(log, user, user)  # valgrind writes it as that user

        def limit():
            if user is not None:
                os.setgid(user)
                os.setuid(user)
            if file_size_limit is not None:
                # A full disk, as far as this process can tell: writes past the
                # limit fail with EFBIG instead of killing the process.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

        completed = subprocess.run(command, input=stdin, capture_output=True, cwd=self.dir,
                                   executable=executable, preexec_fn=limit, timeout=timeout)
        self.assertGreaterEqual(completed.returncode, 0, f"killed by signal {-completed.returncode}")
        self.check_valgrind(completed.returncode, log)
        return Result(completed.returncode & 0xFF, completed.stdout, completed.stderr)

    def start_program(self, *args):
        """The program started with a pipe on each stream, for a test that
        acts while the program waits for an answer."""
        command, _, log = self.command(args)
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.dir)

        def stop():
            if process.returncode is None:
                process.kill()
                process.communicate()
        self.addCleanup(stop)
        return Running(process, log)

    def wait_for_error_text(self, running, expected, timeout=120):
        """Reads standard error until it ends with expected: after a question,
        the program is then waiting for its answer."""
        deadline = time.monotonic() + timeout
        stream = running.process.stderr.fileno()
        while not running.err.endswith(expected):
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"no {expected!r} on standard error, only {running.err!r}")
            if select.select([stream], [], [], left)[0]:
                data = os.read(stream, 65536)
                self.assertTrue(data, f"standard error ended before {expected!r}: {running.err!r}")
                running.err += data

    def finish_program(self, running, stdin=b"", timeout=120):
        """Answers, lets the run end and gathers the rest of its output."""
        out, err = running.process.communicate(stdin, timeout=timeout)
        code = running.process.returncode
        self.assertGreaterEqual(code, 0, f"killed by signal {-code}")
        self.check_valgrind(code, running.log)
        return Result(code & 0xFF, out, running.err + err)

    def assert_outcome(self, result, code, out=b"", err=b""):
        self.assertEqual((result.code, result.out, result.err), (code, out, err))

    def assert_file(self, name, content, times=OLD_TIMES):
        self.assertEqual(self.read(name), content, name)
        if times is not None:
            self.assertEqual(self.times(name), times, f"times of {name}")

    def assert_untouched(self, name, content, times=OLD_TIMES):
        """A file the run read but did not write. Under wine reading moves
        the access time whatever the program asks for (Windows itself keeps
        it), so there only the modification time can be held to."""
        if WINDOWS:
            self.assertEqual(self.read(name), content, name)
            self.assertEqual(self.times(name)[1], times[1], f"modification time of {name}")
        else:
            self.assert_file(name, content, times)

    def assert_kept(self, name, content, count, edited=None):
        """The file and its backup after a run that changed count occurrences
        of .mbm (or made edited of content): with nothing to change, the file
        is not written and no backup is made."""
        if count == 0:
            self.assert_untouched(name, content)
            self.assert_absent(name + ".bak")
        else:
            self.assert_file(name, edited if edited is not None else content.replace(b".mbm", b".png"))
            self.assert_file(name + ".bak", content)
        self.assertEqual([entry for entry in os.listdir(self.dir) if entry.startswith(name + ".bak.")], [],
                         "a temporary file is left")

    def assert_absent(self, name):
        self.assertFalse(os.path.lexists(self.path(name)), f"{name} exists")


linux_only = unittest.skipIf(WINDOWS, "Linux file system behaviour")
