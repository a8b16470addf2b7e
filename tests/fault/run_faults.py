"""Fault injection and crash points for bytepatch: nothing may be lost.

For every scenario the program first runs once under the preloaded fault
library (fault_inject.c) to list the I/O and allocation calls it makes. Then,
for each call N of that list, it runs again with call N failing (transfers
also moving only half of their bytes, reads also meeting an early end of the
file, and a few calls also failing with the other errno the program treats
apart), and once more killed with SIGKILL just before call N; from its first
look at the target up to its last, also with someone else changing the
target's modification time just before call N. After every run the outcome
is checked against what the failed call allows: the exit code and message;
after an edit the edited target, the backup and the times of both to the
nanosecond; after a run that found nothing, the target, its times and any
earlier backup exactly as they were. Otherwise the original must still be
had, byte for byte and with its times, from the untouched target or from a
backup that was complete, synced and renamed into place before the target
was first written. Whatever happened, the target keeps its inode and never
shrinks, the backup's name holds what it held before or a complete copy of
the original (never a part), no temporary copy is left behind by a run that
ends (only by a kill, or where its removal was made to fail and the program
said so), and a failed fsync is never followed by a success. A dry run
writes nothing at all: its calls hold none that could.

The many-files form is run the same way over three files in one command.
Each file's run is held to the rules above as if it ran alone: the file
whose run meets the failure, kill or change to what that call allows, every
other file to how it ends when nothing fails, with the answers that the
runs before it left on standard input. After a kill the files not yet begun
are untouched. The summary lists each file's outcome, and the exit code is
0, 7 or 8 by them.

usage: run_faults.py --program BYTEPATCH --library FAULT_LIBRARY
                     [--emulator=qemu-i386] [--work DIR] [--jobs 2] [--only SCENARIO]
"""
import argparse
import collections
import concurrent.futures
import copy
import errno
import os
import random
import re
import shutil
import subprocess
import sys
import time

SIGNATURE = b"\xff\x2a\x01\x00"
# Distinctive old times for the target (access, modification) and for a
# backup left by an earlier run, in nanoseconds: a copy that keeps only
# seconds or microseconds shows.
TARGET_TIMES = (1000000007123456789, 1100000013987654321)
OLD_BACKUP_TIMES = (900000011000000123, 950000017000000456)
OLD_BACKUP_BYTES = b"an earlier backup, which only a yes may replace\n"
# The modification time that someone else gives the target during a run.
TOUCHED_TIME = 1200000017000000555
RUN_TIMEOUT = 120
# The program reads CHUNK bytes of the file at a time (and room for the
# longest find string), and writes whole aligned blocks of WRITE_BLOCK
# bytes; the scenarios put occurrences across both kinds of boundary.
MEBIBYTE = 1024 * 1024
CHUNK = 512 * 1024
WRITE_BLOCK = 4096
SANITIZER_OPTIONS = {
    # The fault library comes first in the preload list, which ASan must
    # allow. Sanitizer findings get an exit code apart from the program's.
    "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=1:exitcode=86",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=86",
    "LSAN_OPTIONS": "exitcode=86",
}
PROGRAM_CODES = {1, 2, 3, 4, 5, 6, 7, 64, 254}
REFUSALS = ("will not be modified, exiting\n\n", "will not be overwritten, exiting\n\n",
            "no filename given, exiting\n\n")
# A rename that fails with one of these could not be written (the backup's
# name is told as a failed write); with any other it was refused.
RENAME_WRITE_ERRORS = {"ENOSPC", "EDQUOT", "EIO"}
RENAME_REFUSALS = ["EXDEV", "EPERM"]
# Errors of copy_file_range that say the kernel cannot copy between these
# two files, besides the ordinary failure: the program copies by hand after any.
KERNEL_COPY_REFUSALS = ["EXDEV", "EOPNOTSUPP", "ENOSYS", "EINVAL"]
# What fstatfs tells the program, which copies in the kernel only where that
# beats a copy by hand: always the same, wherever the test runs.
FILE_SYSTEMS = {"ext4": 0xEF53, "xfs": 0x58465342}
# The errno that each call fails with unless another is asked for (see
# fault_inject.c); every message of a failed call ends with its text.
DEFAULT_ERRORS = {"malloc": "ENOMEM", "open": "EACCES", "stat": "EACCES", "lstat": "EACCES", "fstat": "EIO",
                  "faccessat": "EACCES", "flock": "EWOULDBLOCK", "rename": "ENOSPC", "linkat": "ENOSPC",
                  "unlink": "EACCES", "pread": "EIO", "pwrite": "ENOSPC", "copy_file_range": "EIO",
                  "futimens": "EPERM", "fsync": "EIO", "close": "EIO"}
# Calls that change a file or a name: a dry run makes none.
WRITE_CALLS = {"pwrite", "copy_file_range", "futimens", "fsync", "rename", "unlink"}

# Paths in a call listing are written relative to the run's own directory, so
# that the listings of different runs compare equal.
HERE = "$RUN"
TARGET = HERE + "/target.bin"
BACKUP = TARGET + ".bak"
# The backup is copied under a name of its own first, with six random
# hexadecimal digits at the end; listings name it the same in every run.
TEMPORARY = BACKUP + ".$TMP"
TEMPORARY_NAME = re.compile(r"\.bin\.bak\.tmp[0-9a-f]{6}")
# Where the file system allows, the copy is made with no name at all, and is
# linked once it is complete and synced: straight to the backup's name where
# nothing was there, else under the name above.
UNNAMED = HERE + "/<unnamed>"
COPIES = (TEMPORARY, UNNAMED)

Call = collections.namedtuple("Call", "function object detail")
# Calls on a descriptor: their detail starts with how it was opened.
DESCRIPTOR_CALLS = {"open", "fstat", "fstatfs", "pread", "pwrite", "copy_file_range", "futimens", "fsync", "close",
                    "flock"}


def role(call):
    """"read", "update" (read and written in place), "write", "create" or
    "directory"; "-" when unknown."""
    return call.detail.split()[0] if call.function in DESCRIPTOR_CALLS and call.detail else "-"


def transfer(call):
    """(count, offset) of a pread, pwrite or copy_file_range."""
    count, offset = call.detail.split()[-1].split("@")
    return int(count), int(offset)


def writes_target(call):
    return call.function == "pwrite" and call.object == TARGET


def reads_target(call):
    return (call.function == "pread" and call.object == TARGET or
            call.function == "copy_file_range" and call.detail.split()[1:2] == [TARGET])


def is_call(call, function, target_object):
    return call.function == function and call.object == target_object


def is_copy_call(call, function):
    """A call of function on the backup's copy, named or not."""
    return call.function == function and call.object in COPIES


def copy_named(calls):
    """Whether a copy got a name beside the backup's, which only the run
    itself can take away again: created under it, or linked to it."""
    return any(is_call(call, "open", TEMPORARY) or is_call(call, "linkat", UNNAMED) and call.detail == TEMPORARY
               for call in calls)


def published(calls):
    """Whether a copy was given the backup's name: renamed to it, or linked
    there straight."""
    return any(is_call(call, "rename", TEMPORARY) or is_call(call, "linkat", UNNAMED) and call.detail == BACKUP
               for call in calls)


class Scenario:
    def __init__(self, name, data, answers=b"", find=None, replace=None, prompt=False, old_backup=False,
                 declined=False, backup_link=False, file_system="ext4", standing="", dry_run=False,
                 straddles_chunks=False, straddles_blocks=False, lock=None, read_only=False, disk_full=None,
                 rename_error=None):
        self.name = name
        self.data = data
        self.answers = answers          # typed after the file name, if any
        self.find = find                # None: the program's defaults
        self.replace = replace
        self.prompt = prompt            # the file name is typed at the prompt
        self.old_backup = old_backup    # a backup from an earlier run is there
        self.declined = declined        # the answers refuse to overwrite it
        self.backup_link = backup_link  # the backup name is a link to the target
        self.file_system = file_system  # where the files seem to be
        # How the system behaves in every run (see fault_inject.c): what
        # the words below ask for, and anything more.
        self.lock = lock                # "held" by another program, or "unsupported" by the file system
        self.read_only = read_only      # this process may not write the target
        self.disk_full = disk_full      # the n-th write to the backup's copy fails, and all after it (0: all)
        self.rename_error = rename_error  # the copy cannot be renamed to the backup's name
        environment = [standing] if standing else []
        if lock:
            environment.append("flock:fail:%d" % (errno.EWOULDBLOCK if lock == "held" else errno.ENOLCK))
        if read_only:
            environment.append("open/update:fail:%d" % errno.EACCES)
        if disk_full is not None:
            # Where the kernel would copy, it finds the disk full as well.
            environment.append("copy_file_range/create:fail:%d" % errno.ENOSPC)
            environment.append("pwrite/create%s:fail:%d" % ("#%d+" % disk_full if disk_full else "", errno.ENOSPC))
        if rename_error:
            environment.append("rename:fail:%d" % getattr(errno, rename_error))
        self.standing = ",".join(environment)
        self.dry_run = dry_run          # --dry-run: nothing is asked, nothing written
        self.straddles_chunks = straddles_chunks  # an occurrence spans two reads of the pass
        self.straddles_blocks = straddles_blocks  # an occurrence spans two write blocks
        self.pattern = find or b".mbm"
        self.edited = edited_bytes(data, self.pattern, replace or b".png")
        self.occurrences = occurrences(data, self.pattern)
        blocks = set()
        for position in self.occurrences:
            blocks.update(range(position // WRITE_BLOCK, (position + len(self.pattern) - 1) // WRITE_BLOCK + 1))
        self.blocks = blocks            # the write blocks that hold a replacement
        if straddles_blocks:
            assert any(position // WRITE_BLOCK != (position + len(self.pattern) - 1) // WRITE_BLOCK
                       for position in self.occurrences), name


def edited_bytes(data, find, replace):
    """The bytes after the program's pass: every leftmost occurrence, none
    overlapping, which is what bytes.replace does."""
    return data.replace(find, replace)


def occurrences(data, find):
    positions = []
    at = data.find(find)
    while at >= 0:
        positions.append(at)
        at = data.find(find, at + len(find))
    return positions


def file_with_occurrences(size, seed, signature=SIGNATURE, every=997, at=()):
    """Random bytes without a chance occurrence, and ".mbm" every so many
    bytes and at the positions given."""
    generator = random.Random(seed)
    data = bytearray(signature + generator.randbytes(max(0, size - len(signature))).replace(b".", b","))
    if every:
        for position in range(len(signature) + 3, size - 4, every):
            data[position:position + 4] = b".mbm"
    for position in at:
        data[position:position + 4] = b".mbm"
    return bytes(data[:size])


def scenarios():
    mismatched = bytearray(file_with_occurrences(20000, 2, signature=b"\x12\x34\x56\x9a"))
    mismatched[500:504] = b"ABCD"
    # Across the first mebibyte, across the end of the first read (a
    # chunk and the room for the longest find string) at each of the
    # three places an occurrence can be cut, and across the end of the
    # second read; a few in between. The pass that copies and edits reads
    # from the block of the first occurrence on, which the search before it
    # found (where the kernel copies, from the first occurrence itself).
    first_read = CHUNK + 8192
    first = 12345
    start = first // WRITE_BLOCK * WRITE_BLOCK
    across_chunks = [MEBIBYTE - 2, start + first_read - 1 - 8, start + first_read - 2 - 16, start + first_read - 3,
                     start + 2 * first_read - 3 - 1 - 20, start + 2 * first_read - 3 - 1, first, 1500000,
                     first + first_read - 2]
    chunked = file_with_occurrences(2 * MEBIBYTE + 40000, 7, every=0, at=sorted(across_chunks))
    # Two across a block boundary, each alone in its pair of blocks, and one
    # inside a block.
    across_blocks = file_with_occurrences(40000, 8, every=0, at=[WRITE_BLOCK - 2, 4 * WRITE_BLOCK - 1, 32000])
    # More than one read of the file, none of them holding an occurrence.
    nothing_chunked = file_with_occurrences(2 * MEBIBYTE + 40000, 14, every=0)
    # Occurrences in the first read only: nothing later stops the copy.
    found_early = file_with_occurrences(2 * MEBIBYTE + 40000, 21, every=0, at=[12345, 500000])
    asked_twice = file_with_occurrences(20000, 15, signature=b"\x12\x34\x56\x9a")
    return [
        Scenario("matching", file_with_occurrences(20000, 1)),
        Scenario("mismatch-yes", bytes(mismatched), answers=b"yes\n", find=b"ABCD", replace=b"WXYZ"),
        Scenario("backup-exists-yes", file_with_occurrences(20000, 3), answers=b"yes\n", old_backup=True),
        Scenario("backup-exists-no", file_with_occurrences(20000, 6), answers=b"no\n", old_backup=True,
                 declined=True),
        # The user who is asked whether to overwrite "the backup" says yes:
        # only the program can tell that the name leads to the target.
        Scenario("backup-is-target", file_with_occurrences(20000, 9), answers=b"yes\n", backup_link=True),
        Scenario("empty", b"", answers=b"yes\n"),
        # Smaller than a write block, and the name typed at the prompt.
        Scenario("small-prompt", file_with_occurrences(100, 4, every=40), prompt=True),
        # Nothing to change: nothing is written, no backup made.
        Scenario("no-occurrence", file_with_occurrences(20000, 10, every=0)),
        Scenario("no-occurrence-kernel", file_with_occurrences(20000, 10, every=0), file_system="xfs"),
        # An earlier backup that the user agreed to replace stays as it was
        # when there is nothing to change.
        Scenario("backup-exists-no-occurrence-yes", file_with_occurrences(20000, 16, every=0), answers=b"yes\n",
                 old_backup=True),
        # Nothing to change is told before any question: a mismatched
        # signature and an earlier backup with no one to answer end well.
        Scenario("mismatch-backup-no-occurrence", file_with_occurrences(20000, 22, signature=b"\x12\x34\x56\x9a",
                                                                        every=0), old_backup=True),
        Scenario("across-blocks", across_blocks, straddles_blocks=True),
        # Where the kernel copies, the edit writes whole blocks.
        Scenario("across-blocks-kernel", across_blocks, file_system="xfs", straddles_blocks=True),
        # Where a copy in the kernel would move every byte itself, the
        # backup is copied by hand from the reads that find the occurrences.
        Scenario("across-chunks", chunked, straddles_chunks=True),
        # Where the kernel copies: the occurrences are found in a pass of
        # their own once the backup is made.
        Scenario("across-chunks-kernel", chunked, file_system="xfs", straddles_chunks=True),
        # The kernel copies half, then fails: the rest is copied by hand from
        # there.
        Scenario("across-chunks-kernel-stops", chunked, file_system="xfs", straddles_chunks=True,
                 standing="copy_file_range#1:short,copy_file_range#2:fail:%d" % errno.EIO),
        # More occurrences than the copy keeps the offsets of: the rest are
        # found again after the backup is made.
        Scenario("many-occurrences", SIGNATURE + b".mbm" * 140000 + b"tail"),
        # Where the kernel copies, the search before the copy stops where
        # no more offsets fit, and the edit goes on searching from there.
        Scenario("many-occurrences-kernel", SIGNATURE + b".mbm" * 140000 + b"tail", file_system="xfs"),
        Scenario("large", file_with_occurrences(3 * MEBIBYTE + 5, 5, every=65537)),
        # The disk fills while the backup is copied by hand: at its first
        # write, before any occurrence is found, or at its second, after
        # all are (the copy must not end as if it were complete); with
        # nothing to change, the search goes on to the end without writing
        # and the run ends well.
        Scenario("disk-full", file_with_occurrences(20000, 17), answers=b"yes\n", old_backup=True, disk_full=0),
        Scenario("disk-full-later", found_early, disk_full=2),
        Scenario("disk-full-no-occurrence", nothing_chunked, disk_full=0),
        # Another program holds the lock: nothing is asked, nothing made.
        Scenario("lock-held", asked_twice, answers=b"yes\nyes\n", old_backup=True, lock="held"),
        # A file system that cannot lock: edited all the same.
        Scenario("lock-unsupported", file_with_occurrences(20000, 18), lock="unsupported"),
        # A file this process may not write: both questions, then a refusal.
        Scenario("read-only", asked_twice, answers=b"yes\nyes\n", old_backup=True, read_only=True),
        # The copy cannot take the backup's name: refused, or no room to.
        Scenario("rename-refused", file_with_occurrences(20000, 19), answers=b"yes\n", old_backup=True,
                 rename_error="EXDEV"),
        Scenario("rename-disk-full", file_with_occurrences(20000, 20), answers=b"yes\n", old_backup=True,
                 rename_error="ENOSPC"),
    ] + dry_runs()


def dry_runs():
    mismatched = file_with_occurrences(20000, 11, signature=b"\x12\x34\x56\x9a")
    return [
        Scenario("dry-run", file_with_occurrences(20000, 12), dry_run=True),
        # Nothing is asked: not about the signature, nor about the backup.
        Scenario("dry-run-mismatch-backup", mismatched, old_backup=True, dry_run=True),
        Scenario("dry-run-across-chunks", file_with_occurrences(2 * MEBIBYTE + 40000, 13, every=300007),
                 dry_run=True),
    ]


class Runner:
    def __init__(self, program, library, emulator, work):
        self.program = os.path.abspath(program)
        self.library = os.path.abspath(library)
        self.emulator = emulator
        self.work = work
        self.name = os.path.basename(program)

    def command(self, arguments):
        if self.emulator:
            # The emulator itself must not load the (guest) library.
            return self.emulator + ["-E", "LD_PRELOAD=" + self.library, self.program] + arguments
        return [self.program] + arguments

    def environment(self, log, faults, scenario, target):
        environment = dict(os.environ)
        environment.pop("LD_PRELOAD", None)
        for key, value in SANITIZER_OPTIONS.items():
            environment[key] = environment[key] + ":" + value if environment.get(key) else value
        if not self.emulator:
            environment["LD_PRELOAD"] = self.library
        environment["BYTEPATCH_FAULT_LOG"] = log
        environment["BYTEPATCH_FAULTS"] = ",".join(
            "%d:%s%s" % (at, mode, ":%d" % getattr(errno, number) if number else "")
            for at, mode, number in faults)
        environment["BYTEPATCH_FAULT_TOUCH"] = target
        environment["BYTEPATCH_FAULT_TOUCH_TIME"] = str(TOUCHED_TIME)
        environment["BYTEPATCH_FAULT_STANDING"] = scenario.standing
        environment["BYTEPATCH_FAULT_FSTYPE"] = hex(FILE_SYSTEMS[scenario.file_system])
        return environment


FileState = collections.namedtuple("FileState", "times data inode size")


class Run:
    """One run of the program in a directory of its own, and what it left.
    mode is list, fail, short, eof, eof-status (an early end of the file
    whose status check then fails too), touch (someone else changes the
    target) or kill."""

    def __init__(self, runner, scenario, mode, at, error_number=None):
        self.scenario = scenario
        self.mode = mode
        self.at = at
        self.error_number = error_number
        label = "%s-%d%s" % (mode, at, "-" + error_number if error_number else "")
        self.directory = os.path.join(runner.work, scenario.name, label)
        shutil.rmtree(self.directory, ignore_errors=True)
        os.makedirs(self.directory)
        self.target = os.path.join(self.directory, "target.bin")
        self.backup = self.target + ".bak"
        log_path = os.path.join(self.directory, "calls.log")
        with open(self.target, "wb") as stream:
            stream.write(scenario.data)
        os.utime(self.target, ns=TARGET_TIMES)
        self.inode = os.stat(self.target).st_ino
        if scenario.old_backup:
            with open(self.backup, "wb") as stream:
                stream.write(OLD_BACKUP_BYTES)
            os.utime(self.backup, ns=OLD_BACKUP_TIMES)
        if scenario.backup_link:
            os.symlink(os.path.basename(self.target), self.backup)
        # Known rather than looked at: reading the earlier backup would move
        # its access time.
        self.backup_before = (("file", OLD_BACKUP_TIMES, OLD_BACKUP_BYTES) if scenario.old_backup else
                              ("link", os.path.basename(self.target)) if scenario.backup_link else None)
        typed = (self.target.encode() + b"\n" if scenario.prompt else b"") + scenario.answers
        stdin_path = os.path.join(self.directory, "answers.txt")
        with open(stdin_path, "wb") as stream:
            stream.write(typed)
        arguments = ["--dry-run"] if scenario.dry_run else []
        arguments += [] if scenario.prompt else [self.target]
        if scenario.find is not None:
            arguments += [scenario.find.decode(), scenario.replace.decode()]
        if mode == "list":
            faults = []
        elif mode == "eof-status":
            faults = [(at, "eof", None), (at + 1, "fail", None)]
        else:
            faults = [(at, mode, error_number)]
        self.faults = faults
        self.timed_out = False
        with open(stdin_path, "rb") as stdin:
            try:
                result = subprocess.run(runner.command(arguments), stdin=stdin, capture_output=True,
                                        env=runner.environment(log_path, faults, scenario, self.target),
                                        timeout=RUN_TIMEOUT)
                self.code, self.stdout, self.stderr = result.returncode, result.stdout, result.stderr
            except subprocess.TimeoutExpired as expired:
                self.timed_out = True
                self.code, self.stdout, self.stderr = None, expired.stdout or b"", expired.stderr or b""
        self.calls, self.markers, self.end = read_log(log_path, self.directory)
        # Times first: reading a file can move its access time.
        self.target_state = file_state(self.target)
        self.backup_state = file_state(self.backup)
        self.backup_after = backup_view(self.backup, self.backup_state)
        self.temporaries = sorted(os.path.join(self.directory, name) for name in os.listdir(self.directory)
                                  if name.startswith("target.bin.bak."))

    def describe(self):
        what = self.mode + (" with " + self.error_number if self.error_number else "")
        return "%s: %s at call %d" % (self.scenario.name, what, self.at)


def file_state(path):
    """The times (access, modification) in nanoseconds, bytes, inode and size
    of the file at path, not following a link; None when nothing is there."""
    if not os.path.lexists(path):
        return None
    status = os.lstat(path)
    if not os.path.isfile(path) or os.path.islink(path):
        return FileState((status.st_atime_ns, status.st_mtime_ns), None, status.st_ino, status.st_size)
    with open(path, "rb") as stream:
        return FileState((status.st_atime_ns, status.st_mtime_ns), stream.read(), status.st_ino,
                         status.st_size)


def backup_view(path, state):
    """What is at the backup's name, as far as a run may change it: a file's
    bytes and times (state, taken before), where a link leads (following one
    may move its own access time), or nothing."""
    if state is None:
        return None
    if os.path.islink(path):
        return ("link", os.readlink(path))
    return ("file", state.times, state.data)


def read_log(path, directory):
    """The listed calls, the FAIL/SHORT/EOF/TOUCH/KILL markers as (calls before
    them, word), and the END fields."""
    calls, markers, end = [], [], None
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as stream:
            for line in stream:
                fields = line.rstrip("\n").split("\t")
                if fields[0].isdigit():
                    function, target_object, detail = (
                        TEMPORARY_NAME.sub(".bin.bak.$TMP", field.replace(directory, HERE))
                        for field in fields[1:4])
                    calls.append(Call(function, target_object, detail))
                elif fields[0] == "END":
                    end = dict(field.split("=") for field in fields[1:])
                else:
                    markers.append((len(calls), fields[0]))
    except FileNotFoundError:
        pass
    return calls, markers, end


class Outcome:
    """What the failure of one call allows: the exit codes, the message (the
    whole of stderr when exact), and whether the backup's copy may still be
    created."""

    def __init__(self, code, message=None, may_create_backup=True, exact=False):
        self.codes = code if isinstance(code, tuple) else (code,)
        self.message = message
        self.may_create_backup = may_create_backup
        self.exact = exact


def cause(name):
    """The text that ends the message of a call failed with errno name."""
    return os.strerror(getattr(errno, name))


def usual_outcome(runner, run, **changed):
    """How the scenario ends when nothing fails, or when a failure changes
    nothing but what changed names: the lock, whether the target may be
    written (and why not), whether an earlier backup is declined, a full disk
    (and its errno), the errno of the rename. Each is met in the order the
    program meets it; a file with nothing to change meets none but the lock."""
    scenario = run.scenario
    situation = dict(locked=scenario.lock == "held", backup_link=scenario.backup_link,
                     declined=scenario.declined, read_only=scenario.read_only and "EACCES",
                     disk_full=scenario.disk_full is not None and "ENOSPC", rename_error=scenario.rename_error)
    situation.update(changed)
    name, target, backup = runner.name, run.target, run.backup
    if situation["locked"] and not scenario.dry_run:
        # Told before anything is asked, and nothing else is said.
        return Outcome(5, "\n%s: %s is being edited by another program, exiting\n\n" % (name, target),
                       may_create_backup=False, exact=True)
    if not scenario.occurrences and not scenario.dry_run:
        return Outcome(0)
    if situation["backup_link"]:
        return Outcome(6, "\n%s: backup %s is the file %s itself, exiting\n\n" % (name, backup, target),
                       may_create_backup=False)
    if situation["declined"]:
        return Outcome(7, "backup %s will not be overwritten, exiting\n\n" % backup, may_create_backup=False)
    if situation["read_only"] and not scenario.dry_run:
        return Outcome(7, "\n%s: open %s for write failed: %s\n\n" % (name, target, cause(situation["read_only"])),
                       may_create_backup=False)
    if situation["disk_full"]:
        return Outcome(254, "\n%s: error writing %s (disk full?): %s\n\n" % (name, backup,
                                                                            cause(situation["disk_full"])))
    if situation["rename_error"] in RENAME_WRITE_ERRORS:
        return Outcome(254, "\n%s: error writing %s (disk full?): %s\n\n" % (name, backup,
                                                                            cause(situation["rename_error"])))
    if situation["rename_error"]:
        return Outcome(6, "\n%s: open %s for write failed: %s\n\n" % (name, backup, cause(situation["rename_error"])))
    return Outcome(0)


def expected_outcome(runner, run):
    """The outcome when call run.at of the run's calls fails (or comes up
    short, or meets an early end of the file)."""
    name = runner.name
    call = run.calls[run.at - 1]
    function, target_object = call.function, call.object
    earlier = run.calls[:run.at - 1]
    target, backup = run.target, run.backup
    number = run.error_number
    # Once the target has been written to, every failure also says where the
    # original is.
    written = any(writes_target(one) for one in run.calls[:run.at])

    def usual(**changed):
        return usual_outcome(runner, run, **changed)

    def message(text):
        return "\n%s: %s\n\n" % (name, text) + ("the original is in %s\n\n" % backup if written else "")

    # What the failed call's own errno says, at the end of its message.
    failure = cause(number or DEFAULT_ERRORS.get(function, "EIO"))

    def failed(text):
        return message("%s: %s" % (text, failure))

    if run.mode == "touch":
        # Every later look at the target sees the change before anything is
        # written to it.
        return Outcome(5, message("%s changed while bytepatch was running, not written" % target))
    if run.mode == "short" and function in ("pread", "pwrite", "copy_file_range"):
        return usual()  # the rest is asked for again
    if run.mode in ("eof", "eof-status"):
        # The file seems to end early; its status then shows the same size,
        # so the read is what failed, unless that status cannot be had.
        if run.mode == "eof-status":
            return Outcome(5, message("cannot tell whether %s changed, not written: %s" % (target, cause("EIO"))))
        return Outcome(4, message("error reading %s: ended before its size of %d bytes" % (
            target, len(run.scenario.data))))
    if function == "malloc":
        if not any(one.function == "open" for one in earlier):
            return Outcome(3, message("malloc buffer(s) failed: %s" % cause("ENOMEM")))
        return Outcome(3, message("allocate buffer for %s failed: %s" % (target, cause("ENOMEM"))))
    if function == "fgets":
        if run.scenario.prompt and not any(one.function == "fgets" for one in earlier):
            return Outcome(64, "%s: no filename given, exiting\n\n" % name)
        if any(one.function == "lstat" and one.object == BACKUP for one in earlier):
            return Outcome(7, "backup %s will not be overwritten, exiting\n\n" % backup)
        return Outcome(7, "file %s will not be modified, exiting\n\n" % target)
    if function == "open" and target_object == TARGET:
        if number == "EPERM" and "noatime" in call.detail.split():
            return usual()  # not the owner: opened the ordinary way
        if role(call) == "update":
            return usual(read_only=number or "EACCES")  # read all the same, refused after the questions
        return Outcome(1, failed("open %s for read failed" % target))
    if function == "flock" and target_object == TARGET:
        # Only another holder stops the run; a file system that cannot lock
        # leaves the guard to the checks of the file's status.
        return usual(locked=number in (None, "EWOULDBLOCK"))
    if function == "fstat" and target_object == TARGET:
        if not any(one.function == "fstat" for one in earlier):
            return Outcome(2, failed("get size of %s failed" % target))
        return Outcome(5, failed("cannot tell whether %s changed, not written" % target))
    if function == "stat" and target_object == TARGET:
        return Outcome(5, failed("cannot tell whether %s changed, not written" % target))
    if function == "stat" and target_object == BACKUP:
        if number in ("ENOENT", "ENOTDIR"):
            return usual()  # nothing at that name, or a dangling link: asked about next
        if number == "ENAMETOOLONG":
            return Outcome(6, failed("open %s for write failed" % backup), may_create_backup=False)
        # Whether the backup name leads to the target itself is not known:
        # writing the backup could replace the only original.
        return Outcome(6, failed("cannot tell whether backup %s is the file %s itself, exiting" % (
            backup, target)), may_create_backup=False)
    if function == "lstat" and target_object == BACKUP:
        if any(one.function == "lstat" and one.object == BACKUP for one in earlier):
            return usual()  # the second look only refuses a directory, which a failure does not show
        if number in ("ENOENT", "ENOTDIR"):
            return usual(declined=False)  # told that nothing is there: no question
        if run.scenario.dry_run:
            return usual()  # nothing is asked; the report says that a backup exists
        # Any other failure may hide an earlier backup, so the question is
        # asked and the next typed line answers it.
        asked = sum(1 for one in earlier if one.function == "fgets") - (1 if run.scenario.prompt else 0)
        lines = run.scenario.answers.split(b"\n")
        answer = lines[asked] if asked < len(lines) else b""
        if answer.strip().startswith(b"yes"):
            return usual(declined=False)
        return Outcome(7, "backup %s will not be overwritten, exiting\n\n" % backup)
    if function == "open" and target_object == TEMPORARY:
        if number == "EEXIST":
            return usual()  # someone else's file: another name is tried
        return Outcome(6, failed("open %s for write failed" % backup))
    if function == "open" and target_object == UNNAMED:
        return usual()  # a file system without unnamed files: the copy is made under a name
    if function == "linkat" and target_object == UNNAMED:
        if number == "EEXIST":
            return usual()  # someone else's file: another name is tried
        if number == "ENOENT":
            return usual()  # no /proc: linked through the descriptor
        if (number or "ENOSPC") in RENAME_WRITE_ERRORS:
            return Outcome(254, failed("error writing %s (disk full?)" % backup))
        return Outcome(6, failed("open %s for write failed" % backup))
    if function == "copy_file_range" and target_object in COPIES:
        return usual()  # copied by hand from where the kernel stopped
    if function == "pread" and target_object == TARGET:
        return Outcome(4, failed("error reading %s" % target))
    if function == "pwrite" and target_object in COPIES:
        return usual(disk_full=number or "ENOSPC")
    if function in ("futimens", "fsync") and target_object in COPIES:
        return Outcome(254, failed("error writing %s (disk full?)" % backup))
    if function == "close" and target_object in COPIES:
        if any(is_copy_call(one, "fsync") for one in earlier):
            return Outcome(254, failed("error writing %s (disk full?)" % backup))
        return usual()  # a copy that is removed next
    if function == "rename" and target_object == TEMPORARY:
        return usual(rename_error=number or "ENOSPC")
    if function == "unlink" and target_object == TEMPORARY:
        return usual()  # the copy stays, and the program says so
    if target_object == HERE and role(call) == "directory":
        if function == "fsync" and number == "EINVAL":
            return usual()  # a file system that cannot sync a directory
        return Outcome(254, failed("error writing %s (disk full?)" % backup))
    if function in ("pwrite", "futimens", "fsync") and target_object == TARGET:
        return Outcome(254, failed("error writing %s (disk full?)" % target))
    if function == "close" and target_object == TARGET:
        return usual()  # the last call: everything is written and synced by then
    if function == "fstatfs":
        return usual()  # the kernel is asked to copy; it says whether it can
    if function == "faccessat" and target_object == TARGET:
        return Outcome(7, failed("open %s for write failed" % target))
    if function == "faccessat" and target_object in (BACKUP, HERE):
        return Outcome(6, failed("open %s for write failed" % backup))
    if function == "fflush" and target_object in ("<stdout>", "<stderr>"):
        return usual()  # a question or the report: no file depends on them
    raise RuntimeError("no rule for a failure of %s(%s, %s): a call new to this test" % (
        function, target_object, call.detail))


def other_runs(scenario, call, earlier):
    """Runs at this call besides a plain failure and a kill: the other errors
    that the program handles in a way of its own, half transfers, and early
    ends of the file."""
    runs = []
    if call.function == "open" and call.object == TARGET and "noatime" in call.detail.split():
        runs.append(("fail", "EPERM"))
    if call.function == "open" and call.object == TEMPORARY:
        runs.append(("fail", "EEXIST"))
    if call.function == "linkat":
        # The plain failure is a full disk (ENOSPC). Without /proc only a
        # process that may search every directory links through the
        # descriptor.
        runs.extend(("fail", number) for number in ["EEXIST", "EPERM"] + (["ENOENT"] if os.geteuid() == 0 else []))
    if call.function == "flock":
        runs.append(("fail", "ENOLCK"))
    if call.function == "fsync" and call.object == HERE:
        runs.append(("fail", "EINVAL"))
    if call.function == "lstat" and call.object == BACKUP:
        runs.append(("fail", "ENOENT"))
    if call.function == "stat" and call.object == BACKUP:
        if not (scenario.old_backup or scenario.backup_link):
            runs.append(("fail", "ENOENT"))  # only where nothing is at that name
        runs.append(("fail", "ENAMETOOLONG"))
    if call.function == "copy_file_range" and call.object in COPIES:
        runs.extend(("fail", number) for number in KERNEL_COPY_REFUSALS)
    if call.function == "rename":
        # The plain failure is a full disk (ENOSPC).
        runs.extend(("fail", number) for number in RENAME_REFUSALS + sorted(RENAME_WRITE_ERRORS - {"ENOSPC"}))
    if call.function in ("pread", "pwrite", "copy_file_range") and transfer(call)[0] >= 2:
        runs.append(("short", None))
    if reads_target(call) and transfer(call)[0] > 0:
        runs.append(("eof", None))
        # Past the signature, an early end is told apart by the file's status.
        if any(is_call(one, "stat", TARGET) for one in earlier):
            runs.append(("eof-status", None))
    return runs


def target_original(run, keeps_access_time):
    """The target with its original bytes and times. Where the program reads
    without O_NOATIME (or falls back to that, as a reader that does not own
    the file must) the kernel may move its access time."""
    keeps_access_time = keeps_access_time and run.error_number != "EPERM"
    if run.target_state is None or run.target_state.data != run.scenario.data:
        return False
    access, modification = run.target_state.times
    return modification == TARGET_TIMES[1] and (access == TARGET_TIMES[0] or not keeps_access_time)


def original_recoverable(run, keeps_access_time):
    """The target untouched, or the backup with the target's bytes and times."""
    return target_original(run, keeps_access_time) or backup_complete(run)


def backup_complete(run):
    return run.backup_state is not None and (run.backup_state.times, run.backup_state.data) == (
        TARGET_TIMES, run.scenario.data)


def check_files(run, problems):
    """What holds after any run, however it ended, a kill included."""
    # The backup's name holds what it held, or, once a copy was renamed
    # to it, the whole original with its times: never a part of a copy, and
    # an earlier backup is replaced only by a complete one.
    if run.backup_after != run.backup_before:
        if not published(run.calls):
            problems.append("the backup's name changed, though no copy was renamed or linked to it")
        if not backup_complete(run):
            problems.append("the backup's name holds neither what it held before nor the whole original with its "
                            "times: %r" % (run.backup_after[:2] if run.backup_after else None,))
    if not any(call.object == TARGET and call.function in ("pwrite", "futimens") for call in run.calls) and (
            run.target_state is None or run.target_state.data != run.scenario.data):
        problems.append("target changed, though never written")
    if run.target_state is None:
        problems.append("target gone")
        return
    if run.target_state.inode != run.inode:
        problems.append("target is another file now (inode %d, was %d)" % (run.target_state.inode, run.inode))
    if run.target_state.size < len(run.scenario.data):
        problems.append("target shrank to %d bytes from %d" % (run.target_state.size, len(run.scenario.data)))
    # From the first write to the target on, the backup is the original.
    if any(writes_target(call) for call in run.calls) and not backup_complete(run):
        problems.append("the target was written while the backup did not hold the original with its times")


def failed_calls(run):
    """The calls that the run's own faults made fail (kills and changes by
    someone else are no failure of the call)."""
    return [run.calls[at - 1] for at, mode, _ in run.faults
            if mode not in ("kill", "touch") and at <= len(run.calls)]


def check_ending(runner, run, problems):
    """What holds after a run that ended by itself."""
    stderr = run.stderr.decode("latin-1")
    # Every way out removes a copy that never got the backup's name. Only
    # where that removal itself failed may it stay, and then it is told.
    failed_unlinks = [call for call in failed_calls(run) if is_call(call, "unlink", TEMPORARY)]
    for path in run.temporaries:
        if not failed_unlinks:
            problems.append("a temporary copy was left behind: %s" % os.path.basename(path))
        elif "\n%s: cannot remove %s: %s\n\n" % (runner.name, path, cause("EACCES")) not in stderr:
            problems.append("the temporary copy %s stays without a word: %r" % (os.path.basename(path), stderr))
    if failed_unlinks and not run.temporaries:
        problems.append("the removal of the temporary copy failed, yet it is gone")
    # A report of success must survive a power cut.
    failed_syncs = [call for call in failed_calls(run) if call.function == "fsync" and
                    not (call.object == HERE and run.error_number == "EINVAL")]
    if failed_syncs and run.code == 0:
        problems.append("success after a failed fsync: %s" % (failed_syncs,))


def check_common(run, listed, problems):
    if run.timed_out:
        problems.append("did not end within %d s" % RUN_TIMEOUT)
        return False
    stderr = run.stderr.decode("latin-1")
    if "Sanitizer" in stderr or "runtime error:" in stderr:
        problems.append("sanitizer report:\n" + stderr)
    # The numbering is reproducible: up to the call acted on, the calls are
    # the listed ones.
    prefix = min(run.at, len(run.calls))
    if run.calls[:prefix] != listed[:prefix]:
        problems.append("calls differ from the listing before call %d" % run.at)
    check_order(run.scenario, run.calls, problems)
    return True


def check_fault_run(runner, run, listed, keeps_access_time, problems):
    if not check_common(run, listed, problems):
        return
    if run.code is not None and run.code < 0:
        problems.append("ended by signal %d" % -run.code)
        return
    outcome = expected_outcome(runner, run) if run.at else usual_outcome(runner, run)
    for at, mode, _ in run.faults:
        if at <= len(run.calls) and (at, mode.upper()) not in run.markers:
            problems.append("no fault was injected at call %d" % at)
    if run.mode == "eof-status":
        following = run.calls[run.at] if run.at < len(run.calls) else None
        if following is None or not is_call(following, "fstat", TARGET):
            problems.append("an early end of the file was not followed by a status check: %s" % (following,))
    if run.end is None:
        problems.append("main did not return")
    elif run.end["blocks"] != "0" or run.end["files"] != "0":
        problems.append("leak: %s heap blocks and %s files still held when main returned" % (
            run.end["blocks"], run.end["files"]))
    check_files(run, problems)
    check_ending(runner, run, problems)
    if not outcome.may_create_backup and any(call.function == "open" and call.object in COPIES for call in run.calls):
        problems.append("went on to create the backup's copy where the run must stop before it")
    stderr = run.stderr.decode("latin-1")
    if run.code not in outcome.codes:
        problems.append("exit code %s, expected %s; stderr %r" % (
            run.code, " or ".join(str(code) for code in outcome.codes), stderr))
    if run.code == 0 and run.scenario.dry_run:
        check_dry_run_success(runner, run, problems)
        return
    if run.code == 0 and not run.scenario.occurrences:
        check_nothing_found(runner, run, keeps_access_time, problems)
        return
    if run.code == 0:
        if ("\n%s: Report:\n" % runner.name).encode() not in run.stdout:
            problems.append("success without the report")
        count = len(run.scenario.occurrences)
        if ("Changed %d occurrence%s of" % (count, "" if count == 1 else "s")).encode() not in run.stdout:
            problems.append("the report does not count %d occurrence(s): %r" % (count, run.stdout))
        if run.target_state is None or run.target_state.data != run.scenario.edited:
            problems.append("success, but the target does not hold the edited bytes")
        if run.backup_state is None or run.backup_state.data != run.scenario.data:
            problems.append("success, but the backup does not hold the original bytes")
        for what, state in (("target", run.target_state), ("backup", run.backup_state)):
            if state is not None and state.times != TARGET_TIMES:
                problems.append("success, but the %s's times are %s, not %s" % (what, state.times, TARGET_TIMES))
        return
    if run.code not in PROGRAM_CODES:
        problems.append("exit code %s is none of the program's" % run.code)
    if not stderr.startswith("\n%s: " % runner.name) and not any(text in stderr for text in REFUSALS):
        problems.append("no error message on stderr: %r" % stderr)
    if outcome.message is not None and outcome.message not in stderr:
        problems.append("expected the message %r, stderr has %r" % (outcome.message, stderr))
    if outcome.exact and stderr != outcome.message:
        problems.append("expected only the message %r, stderr has %r" % (outcome.message, stderr))
    if "the original is in" in stderr and not backup_complete(run):
        problems.append("points to a backup that does not hold the original: %r" % stderr)
    if run.mode == "touch":
        # What someone else made of the target stays as it is.
        if any(writes_target(call) for call in run.calls):
            problems.append("wrote to a target that someone else had changed")
        if run.target_state is None or (run.target_state.times, run.target_state.data) != (
                (TARGET_TIMES[0], TOUCHED_TIME), run.scenario.data):
            problems.append("the target is not as the other process left it")
    elif not original_recoverable(run, keeps_access_time):
        problems.append("original lost: neither the target nor the backup holds it with its times")


def check_nothing_found(runner, run, keeps_access_time, problems):
    """A run that finds nothing to change says so, and leaves the target, its
    times and the backup's name exactly as they were."""
    find = (run.scenario.find or b".mbm").decode()
    expected = ("\n%s: Report:\n" % runner.name, "Found no occurrence of '%s' in file %s\n" % (find, run.target),
                "Nothing was written\n\n")
    stdout = run.stdout.decode("latin-1")
    if not all(line in stdout for line in expected) or "Backed up" in stdout:
        problems.append("not the report of a run that found nothing: %r" % stdout)
    if not target_original(run, keeps_access_time):
        problems.append("nothing to change, but the target or its times changed")
    if run.backup_after != run.backup_before:
        problems.append("nothing to change, but the backup's name changed")


def check_dry_run_success(runner, run, problems):
    """A dry run that ends well has counted, and changed nothing at all."""
    count = len(run.scenario.occurrences)
    if ("\n%s: Dry run:\n" % runner.name).encode() not in run.stdout:
        problems.append("dry run without its report: %r" % run.stdout)
    if ("Would change %d occurrence%s of" % (count, "" if count == 1 else "s")).encode() not in run.stdout:
        problems.append("the dry run does not count %d occurrence(s): %r" % (count, run.stdout))
    # A reader that does not own the file cannot keep the kernel from moving
    # its access time, and a dry run sets no times.
    times = run.target_state.times if run.target_state is not None else None
    if run.error_number == "EPERM" and times is not None:
        times = (TARGET_TIMES[0], times[1])
    if run.target_state is None or (times, run.target_state.data) != (TARGET_TIMES, run.scenario.data):
        problems.append("a dry run changed the target or its times")
    if run.backup_after != run.backup_before:
        problems.append("a dry run changed the backup")
    if run.stderr:
        problems.append("a dry run asked or said something on stderr: %r" % run.stderr)


def check_kill_run(runner, run, listed, keeps_access_time, problems):
    if not check_common(run, listed, problems):
        return
    if run.code != -9:
        problems.append("expected a kill before call %d, ended with %s" % (run.at, run.code))
    if len(run.calls) != run.at or (run.at, "KILL") not in run.markers:
        problems.append("killed at call %d, not %d" % (len(run.calls), run.at))
    # A killed run may leave its temporary copy once it has a name: nothing
    # can remove it once the process is gone, it never has the backup's
    # name, and the next run picks a name of its own. A copy with no name
    # yet goes with the process.
    check_files(run, problems)
    if run.temporaries and not copy_named(run.calls[:-1]):
        problems.append("a copy that had no name yet was left behind: %s" % (
            [os.path.basename(path) for path in run.temporaries],))
    if not original_recoverable(run, keeps_access_time):
        problems.append("original lost: neither the target nor the backup holds it with its times")


def check_order(scenario, calls, problems):
    """The target is locked before it is looked at; the backup's bytes, times
    and name reach the disk, and the target is looked at once more, before
    its first write; the target is written only where something was
    replaced, and its times are set and synced after its last write, before
    the report."""

    def positions(test):
        return [index for index, call in enumerate(calls) if test(call)]

    looks = positions(lambda call: is_call(call, "fstat", TARGET))
    locks = positions(lambda call: is_call(call, "flock", TARGET))
    if not scenario.dry_run and looks and not (locks and locks[0] < looks[0]):
        problems.append("the target is looked at before it is locked")
    writes = positions(writes_target)
    for index in writes:
        # A write may stretch over blocks between two replacements, which
        # it fills with the bytes read there, but begins and ends in blocks
        # that hold one.
        count, offset = transfer(calls[index])
        ends = {offset // WRITE_BLOCK, (offset + count - 1) // WRITE_BLOCK}
        if count > 0 and not ends <= scenario.blocks:
            problems.append("call %d writes the target at %d..%d, from or to a block where nothing was replaced" % (
                index + 1, offset, offset + count))
    if not writes:
        return  # a run that ends without writing the target
    copied = positions(lambda call: call.function in ("copy_file_range", "pwrite") and call.object in COPIES)
    before = max(copied) if copied else -1
    copy = UNNAMED if any(call.function == "linkat" for call in calls) else TEMPORARY
    renamed = any(call.function == "rename" for call in calls)
    steps = [("futimens", copy), ("fsync", copy)] + ([("linkat", UNNAMED)] if copy == UNNAMED else []) + [
             ("close", copy)] + ([("rename", TEMPORARY)] if renamed else []) + [
             ("open", HERE), ("fsync", HERE), ("close", HERE), ("stat", TARGET), ("fstat", TARGET)]
    for function, target_object in steps:
        found = [index for index in positions(lambda call: is_call(call, function, target_object))
                 if before < index < writes[0]]
        if not found:
            problems.append("%s of %s does not come after the backup's last copy and its earlier steps, before the "
                            "target's first write" % (function, target_object))
            continue
        before = found[0]
    reports = [index for index in positions(lambda call: is_call(call, "fflush", "<stdout>")) if index > writes[-1]]
    if reports:
        before = writes[-1]
        for function in ("futimens", "fsync"):
            found = [index for index in positions(lambda call: is_call(call, function, TARGET))
                     if before < index < reports[0]]
            if not found:
                problems.append("%s of the target does not come after its last write (and its times), before "
                                "the report" % function)
                continue
            before = found[0]


def check_listing(scenario, listed, problems):
    """What the scenario is there to show, in the calls of a run where
    nothing failed."""
    if scenario.dry_run:
        changing = [call for call in listed if call.function in WRITE_CALLS
                    or call.function == "open" and role(call) in ("update", "write", "create")]
        if changing:
            problems.append("a dry run makes calls that write: %s" % changing)
    if scenario.lock == "held":
        locked = [index for index, call in enumerate(listed) if is_call(call, "flock", TARGET)]
        after = listed[locked[0] + 1:] if locked else None
        if after is None or [call.function for call in after] != ["close"]:
            problems.append("another program holds the lock, yet the run goes on: %s" % (after,))
    if scenario.read_only and scenario.old_backup:
        looked = [index for index, call in enumerate(listed) if is_call(call, "lstat", BACKUP)]
        if not looked or not any(call.function == "fgets" for call in listed[looked[0]:]):
            problems.append("a target that cannot be written is refused before the backup question")
    if not scenario.occurrences and not scenario.dry_run:
        asked = [call for call in listed if call.function == "fgets"][1 if scenario.prompt else 0:]
        if asked:
            problems.append("a file with nothing to change is asked about: %s" % asked)
    if scenario.declined or scenario.backup_link or scenario.dry_run or scenario.lock == "held" or scenario.read_only:
        return
    if not scenario.occurrences:
        # Nothing to change: no backup, not even a copy to throw away.
        made = [call for call in listed if call.function == "rename" or
                call.function == "open" and call.object in COPIES]
        if made:
            problems.append("a file with nothing to change gets a backup: %s" % made)
    length = len(scenario.pattern)
    written = []
    for call in listed:
        if writes_target(call):
            count, offset = transfer(call)
            written.append((offset, offset + count))
    if not scenario.occurrences and written:
        problems.append("the target is written though it holds no occurrence: %s" % written)
    if scenario.disk_full is not None or scenario.rename_error:
        return
    for position in scenario.occurrences:
        if not any(start <= position and position + length <= end for start, end in written):
            problems.append("the occurrence at %d is not inside any one write to the target %s" % (position, written))
    if scenario.straddles_chunks:
        # Where one read of the target goes on from the last, an occurrence
        # may be cut in two.
        reads = [transfer(call) for call in listed if call.function == "pread" and call.object == TARGET]
        cuts = [offset for (_, offset), (last_count, last_offset) in zip(reads[1:], reads) if
                offset == last_offset + last_count]
        if not any(position < cut < position + length for position in scenario.occurrences for cut in cuts):
            problems.append("no occurrence spans two reads (%s): move the scenario's occurrences" % reads)


def run_scenario(runner, scenario, executor):
    problems = []
    listing = Run(runner, scenario, "list", 0)
    listed = listing.calls
    keeps_access_time = any(call.function == "open" and call.object == TARGET and "noatime" in call.detail.split()
                            for call in listed)
    check_fault_run(runner, listing, listed, keeps_access_time, problems)
    check_listing(scenario, listed, problems)
    problems = ["%s: listing run: %s (kept in %s)" % (scenario.name, problem, listing.directory)
                for problem in problems]
    if not problems:
        shutil.rmtree(listing.directory, ignore_errors=True)

    jobs = []
    for index, call in enumerate(listed, start=1):
        jobs.append(("fail", index, None))
        jobs.extend((mode, index, number) for mode, number in other_runs(scenario, call, listed[:index - 1]))
        jobs.append(("kill", index, None))
    # Changes by someone else from after the program's first look at the
    # target up to its last before the first write (the status of the
    # descriptor), or before the end where nothing is written.
    writes = [index for index, call in enumerate(listed, start=1) if writes_target(call)]
    looks = [index for index, call in enumerate(listed, start=1)
             if (is_call(call, "fstat", TARGET) or is_call(call, "stat", TARGET)) and index < (writes or [1 << 30])[0]]
    first = [index for index in looks if listed[index - 1].function == "fstat"]
    if first:
        jobs.extend(("touch", index, None) for index in range(first[0] + 1, looks[-1] + 1))

    def one(job):
        run = Run(runner, scenario, *job)
        check = check_kill_run if run.mode == "kill" else check_fault_run
        return run, lambda found: check(runner, run, listed, keeps_access_time, found)

    return run_jobs(executor, jobs, listed, one, problems)


def run_jobs(executor, jobs, listed, start, problems):
    """Runs every job (start(job) gives its run and what checks it), keeps
    the run's directory only where a check found a problem, and counts the
    jobs by kind."""
    def one(job):
        run, check = start(job)
        found = []
        try:
            check(found)
        except RuntimeError as failure:
            found.append(str(failure))
        if found:
            call = "\t".join(listed[run.at - 1])
            return ["%s [%s]: %s (kept in %s)" % (run.describe(), call, problem, run.directory)
                    for problem in found]
        shutil.rmtree(run.directory, ignore_errors=True)
        return []

    for found in executor.map(one, jobs):
        problems.extend(found)
    faults = sum(1 for job in jobs if job[0] not in ("kill", "touch"))
    kills = sum(1 for job in jobs if job[0] == "kill")
    changes = sum(1 for job in jobs if job[0] == "touch")
    return faults, kills, changes, problems


# ---- many files in one command ----
#
# The same listing, faults, kills and changes by someone else over one run of
# the many-files form. Each file's run is seen as a one-file run of its own
# (its calls named as the rules above name them), so that every rule above
# holds for it; the file hit by the fault, kill or change is held to what
# that call allows, every other file to how it ends when nothing fails, and
# the summary and exit code to what the files did.

MANY_FIND, MANY_REPLACE = b".mbm", b".png"
SUMMARY_LINE = re.compile(r"(declined (.*)|failed (.*) \(exit (\d+)\))$")


class ManyFiles:
    """Files given in this order to one run, each a Scenario of its own (its
    bytes, an earlier backup, the answers it takes from standard input, in
    turn), named NAME.bin in the run's directory."""

    def __init__(self, name, files, file_system="ext4"):
        self.name = name
        self.names = [file_name for file_name, _ in files]
        self.files = [scenario for _, scenario in files]
        self.file_system = file_system
        self.standing = ""
        self.answers = b"".join(scenario.answers for scenario in self.files)


def many_files():
    def one(name, size, seed, **options):
        signature = options.pop("signature", SIGNATURE)
        every = options.pop("every", 997)
        return name, Scenario(name, file_with_occurrences(size, seed, signature=signature, every=every), **options)

    mismatched = b"\x12\x34\x56\x9a"
    return [
        # An edit, nothing to change, then an edit after both questions.
        ManyFiles("many-files", [one("one", 6000, 31), one("two", 5000, 32, every=0),
                                 one("three", 8000, 33, signature=mismatched, answers=b"yes\nyes\n",
                                     old_backup=True)]),
        # Where the kernel copies: an earlier backup replaced, an edit, and a
        # mismatched signature with nothing to change, which asks nothing.
        ManyFiles("many-files-kernel", [one("one", 7000, 34, answers=b"yes\n", old_backup=True),
                                        one("two", 4000, 35),
                                        one("three", 5000, 36, signature=mismatched, every=0)],
                  file_system="xfs"),
        # A decline between two edits: 7 unless something fails.
        ManyFiles("many-files-declined", [one("one", 4000, 37), one("two", 6000, 38, answers=b"no\n",
                                                                       old_backup=True, declined=True),
                                          one("three", 5000, 39)]),
    ]


class ManyRun:
    """One run of the many-files form in a directory of its own, and what it
    left of each file. touched: the file that someone else changes."""

    def __init__(self, runner, many, mode, at, error_number=None, touched=None):
        self.many = many
        self.mode = mode
        self.at = at
        self.error_number = error_number
        label = "%s-%d%s" % (mode, at, "-" + error_number if error_number else "")
        self.directory = os.path.join(runner.work, many.name, label)
        shutil.rmtree(self.directory, ignore_errors=True)
        os.makedirs(self.directory)
        self.targets = [os.path.join(self.directory, name + ".bin") for name in many.names]
        self.inodes, self.backups_before = [], []
        for target, scenario in zip(self.targets, many.files):
            with open(target, "wb") as stream:
                stream.write(scenario.data)
            os.utime(target, ns=TARGET_TIMES)
            self.inodes.append(os.stat(target).st_ino)
            if scenario.old_backup:
                with open(target + ".bak", "wb") as stream:
                    stream.write(OLD_BACKUP_BYTES)
                os.utime(target + ".bak", ns=OLD_BACKUP_TIMES)
            self.backups_before.append(("file", OLD_BACKUP_TIMES, OLD_BACKUP_BYTES) if scenario.old_backup
                                       else None)
        log_path = os.path.join(self.directory, "calls.log")
        stdin_path = os.path.join(self.directory, "answers.txt")
        with open(stdin_path, "wb") as stream:
            stream.write(many.answers)
        arguments = ["--find", MANY_FIND.decode(), "--replace", MANY_REPLACE.decode()] + self.targets
        if mode == "list":
            faults = []
        elif mode == "eof-status":
            faults = [(at, "eof", None), (at + 1, "fail", None)]
        else:
            faults = [(at, mode, error_number)]
        self.faults = faults
        self.timed_out = False
        touched_path = self.targets[touched if touched is not None else 0]
        with open(stdin_path, "rb") as stdin:
            try:
                result = subprocess.run(runner.command(arguments), stdin=stdin, capture_output=True,
                                        env=runner.environment(log_path, faults, many, touched_path),
                                        timeout=RUN_TIMEOUT)
                self.code, self.stdout, self.stderr = result.returncode, result.stdout, result.stderr
            except subprocess.TimeoutExpired as expired:
                self.timed_out = True
                self.code, self.stdout, self.stderr = None, expired.stdout or b"", expired.stderr or b""
        self.calls, self.markers, self.end = read_log(log_path, self.directory)
        self.target_states = [file_state(target) for target in self.targets]
        self.backup_states = [file_state(target + ".bak") for target in self.targets]
        self.backups_after = [backup_view(target + ".bak", state)
                              for target, state in zip(self.targets, self.backup_states)]
        left = os.listdir(self.directory)
        self.temporaries = [sorted(os.path.join(self.directory, name) for name in left
                                   if name.startswith(os.path.basename(target) + ".bak."))
                            for target in self.targets]

    def describe(self):
        what = self.mode + (" with " + self.error_number if self.error_number else "")
        return "%s: %s at call %d" % (self.many.name, what, self.at)


def listed_name(many, index):
    """How the listings name file index of a run."""
    return HERE + "/" + many.names[index] + ".bin"


def names_file(call, name):
    """Whether a call is made on the file, its backup or its named copy."""
    return call.object == name or call.object.startswith(name + ".")


def as_one_file(call, name):
    """The call as a one-file run on that file would list it."""
    def renamed(text):
        return TARGET + text[len(name):] if text == name or text.startswith(name + ".") else text

    return Call(call.function, renamed(call.object), " ".join(renamed(word) for word in call.detail.split(" ")))


def own_calls_end(calls, start, names, index):
    """Where the run of file index that begins at start ends: after its last
    call on the file, its backup, its copy or their directory before any
    call on another file; the buffers that the next run allocates before
    its first call on its file are not its own."""
    end = start
    for at in range(start, len(calls)):
        if any(names_file(calls[at], name) for other, name in enumerate(names) if other != index):
            break
        if names_file(calls[at], names[index]) or calls[at].object in (UNNAMED, HERE):
            end = at + 1
    return end


class ManyPlan:
    """What the listing shows: the calls, where each file's run begins and
    ends in them, and how many calls come before the first file's run."""

    def __init__(self, many, listed):
        self.many = many
        self.listed = listed
        names = [listed_name(many, index) for index in range(len(many.files))]
        firsts = [next((at for at, call in enumerate(listed) if names_file(call, name)), None) for name in names]
        if None in firsts or len(names) < 2:
            raise RuntimeError("the listing does not reach every file: %s" % firsts)
        # Every file's run allocates its buffers before it opens the file:
        # the calls between the first file's last call and the second's first.
        self.names = names
        self.allocations = firsts[1] - own_calls_end(listed, firsts[0], names, 0)
        self.preamble = firsts[0] - self.allocations
        if self.preamble < 0 or any(call.function != "malloc" for call in listed[:firsts[0]]):
            raise RuntimeError("the calls before the first file are not allocations: %s" % listed[:firsts[0]])
        self.spans = []
        start = self.preamble
        for index in range(len(names)):
            end = own_calls_end(listed, start, names, index)
            self.spans.append((start, end))
            start = end
        self.answers = []
        answers = many.answers
        for index in range(len(names)):
            self.answers.append(answers)
            answers = after_reads(answers, sum(1 for call in self.view_calls(index) if call.function == "fgets"))
        self.keeps_access_time = [any(is_call(call, "open", TARGET) and "noatime" in call.detail.split()
                                      for call in self.view_calls(index))
                                  for index in range(len(names))]

    def view_calls(self, index):
        start, end = self.spans[index]
        return [as_one_file(call, listed_name(self.many, index)) for call in self.listed[start:end]]

    def file_at(self, at):
        """The file whose run makes call at (from 1); None before the first
        file's run or after the last one's."""
        for index, (start, end) in enumerate(self.spans):
            if start < at <= end:
                return index
        return None

    def run_spans(self, run, hit):
        """Where each file's run lies in the calls of a run where the call
        at run.at, in the run of file hit, was acted on: up to it, as
        listed; then that file's run ends where its own calls do (a kill
        ends it there), and the later files' runs follow."""
        if hit is None:
            return list(self.spans)
        spans = self.spans[:hit]
        start = self.spans[hit][0]
        if run.mode == "kill":
            return spans + [(start, run.at)] + [(run.at, run.at)] * (len(self.spans) - hit - 1)
        for index in range(hit, len(self.spans)):
            # A run whose allocations fail ends without a call on its file.
            end = max(own_calls_end(run.calls, start, self.names, index),
                      min(start + self.allocations, len(run.calls)))
            spans.append((start, end))
            start = end
        return spans


class FileView:
    """One file of a many-files run, with the attributes that a one-file Run
    has, so that the one-file rules apply to it: its calls as a one-file run
    would name them, the fault (numbered from its run's first call) when it
    was hit, the answers left on standard input when it began, and what is
    left of it."""

    def __init__(self, run, index, span, hit, answers):
        start, end = span
        self.name = run.many.names[index]
        self.scenario = copy.copy(run.many.files[index])
        self.scenario.answers = answers
        self.calls = [as_one_file(call, listed_name(run.many, index)) for call in run.calls[start:end]]
        if hit:
            self.mode, self.at, self.error_number = run.mode, run.at - start, run.error_number
            self.faults = [(at - start, mode, number) for at, mode, number in run.faults]
        else:
            self.mode, self.at, self.error_number, self.faults = "list", 0, None, []
        self.target = run.targets[index]
        self.backup = self.target + ".bak"
        self.inode = run.inodes[index]
        self.target_state = run.target_states[index]
        self.backup_state = run.backup_states[index]
        self.backup_before = run.backups_before[index]
        self.backup_after = run.backups_after[index]
        self.temporaries = run.temporaries[index]
        self.stdout, self.stderr = run.stdout, run.stderr
        self.code = None

    def answers_left(self):
        """Standard input after this file's run: a line for each question
        read, none for a read that failed."""
        reads = sum(1 for call in self.calls if call.function == "fgets") - sum(
            1 for call in failed_calls(self) if call.function == "fgets")
        return after_reads(self.scenario.answers, reads)


def after_reads(answers, reads):
    return b"".join(line + b"\n" for line in answers.split(b"\n")[:-1][reads:])


def file_views(run, spans, hit):
    views = []
    answers = run.many.answers
    for index, span in enumerate(spans):
        views.append(FileView(run, index, span, index == hit, answers))
        answers = views[-1].answers_left()
    return views


def answered_outcome(runner, view):
    """How a file's run ends when nothing fails, by the answers it reads: a
    mismatched signature is asked about first, then an earlier backup."""
    scenario = view.scenario
    if not scenario.occurrences:
        return usual_outcome(runner, view)
    answers = scenario.answers.split(b"\n")[:-1]
    if scenario.data[:len(SIGNATURE)] != SIGNATURE:
        if not (answers and answers.pop(0).strip().startswith(b"yes")):
            return Outcome(7, "file %s will not be modified, exiting\n\n" % view.target, may_create_backup=False)
    if scenario.old_backup:
        return usual_outcome(runner, view, declined=not (answers and answers[0].strip().startswith(b"yes")))
    return usual_outcome(runner, view)


def read_summary(runner, run):
    """The files' outcomes that the summary lists, by path, as (declined,
    code); None when there is no summary."""
    stdout = run.stdout.decode("latin-1")
    heading = "\n%s: Summary:\n" % runner.name
    if heading not in stdout:
        return None
    lines = stdout[stdout.rindex(heading) + len(heading):].split("\n")[2:]
    listed = {}
    for line in lines:
        match = SUMMARY_LINE.match(line)
        if not match:
            break
        if match.group(2) is not None:
            listed[match.group(2)] = (True, 7)
        else:
            listed[match.group(3)] = (False, int(match.group(4)))
    return listed


def expected_summary(runner, run, codes):
    """The summary and exit code that the files' outcomes make."""
    counts = collections.Counter()
    occurrences = 0
    lines = []
    for view, (declined, code) in zip(run.views, codes):
        if code == 0 and view.scenario.occurrences:
            counts["edited"] += 1
            occurrences += len(view.scenario.occurrences)
        elif code == 0:
            counts["unchanged"] += 1
        elif declined:
            counts["declined"] += 1
            lines.append("declined %s\n" % view.target)
        else:
            counts["failed"] += 1
            lines.append("failed %s (exit %d)\n" % (view.target, code))
    text = ("\n%s: Summary:\n--------------------------------------------------------\n"
            "%d files: %d edited (%d occurrences), %d with nothing to change, %d declined, %d failed\n" % (
                runner.name, len(codes), counts["edited"], occurrences, counts["unchanged"], counts["declined"],
                counts["failed"])) + "".join(lines) + "\n"
    return text, 8 if counts["failed"] else 7 if counts["declined"] else 0


def untouched(view, keeps_access_time):
    return target_original(view, keeps_access_time) and view.backup_after == view.backup_before


def check_file_end(runner, view, outcome, keeps_access_time, problems):
    """What one file's run left, by how it ended: edited with its complete
    backup, nothing to change and nothing made, or the original still had."""
    if view.code == 0 and view.scenario.occurrences:
        count = len(view.scenario.occurrences)
        report = "Changed %d occurrence%s of '%s' to '%s' in file %s\n" % (
            count, "" if count == 1 else "s", MANY_FIND.decode(), MANY_REPLACE.decode(), view.target)
        if report.encode() not in view.stdout:
            problems.append("edited without its report %r" % report)
        if view.target_state is None or view.target_state.data != view.scenario.edited:
            problems.append("edited, but the target does not hold the edited bytes")
        if not backup_complete(view):
            problems.append("edited, but the backup does not hold the original with its times")
        if view.target_state is not None and view.target_state.times != TARGET_TIMES:
            problems.append("edited, but the target's times are %s, not %s" % (view.target_state.times,
                                                                              TARGET_TIMES))
        return
    if view.code == 0:
        report = "Found no occurrence of '%s' in file %s\n" % (MANY_FIND.decode(), view.target)
        if report.encode() not in view.stdout:
            problems.append("nothing to change, without its report %r" % report)
        if not untouched(view, keeps_access_time):
            problems.append("nothing to change, but the target, its times or the backup's name changed")
        return
    if outcome is not None and not outcome.may_create_backup and any(
            call.function == "open" and call.object in COPIES for call in view.calls):
        problems.append("went on to create the backup's copy where the run must stop before it")
    check_untouched_or_recoverable(view, keeps_access_time, problems)


def check_untouched_or_recoverable(view, keeps_access_time, problems):
    """A file whose run did not end well: the original still had, and the
    target exactly as it was (or as someone else left it) until written."""
    if view.mode == "touch":
        if any(writes_target(call) for call in view.calls):
            problems.append("wrote to a target that someone else had changed")
        if view.target_state is None or (view.target_state.times, view.target_state.data) != (
                (TARGET_TIMES[0], TOUCHED_TIME), view.scenario.data):
            problems.append("the target is not as the other process left it")
        return
    if not original_recoverable(view, keeps_access_time):
        problems.append("original lost: neither the target nor the backup holds it with its times")
    if not any(writes_target(call) for call in view.calls) and not target_original(view, keeps_access_time):
        problems.append("the target or its times changed, though it was never written")


def check_many_run(runner, run, plan, problems):
    """What holds after any run of the many-files form: the run as a whole
    as after a one-file run, then each file's run by the one-file rules on
    the order of its calls and on what is left at its names."""
    if run.timed_out:
        problems.append("did not end within %d s" % RUN_TIMEOUT)
        return
    stderr = run.stderr.decode("latin-1")
    if "Sanitizer" in stderr or "runtime error:" in stderr:
        problems.append("sanitizer report:\n" + stderr)
    prefix = min(run.at, len(run.calls))
    if run.calls[:prefix] != plan.listed[:prefix]:
        problems.append("calls differ from the listing before call %d" % run.at)
    killed = run.mode == "kill"
    if killed:
        if run.code != -9:
            problems.append("expected a kill before call %d, ended with %s" % (run.at, run.code))
        if len(run.calls) != run.at or (run.at, "KILL") not in run.markers:
            problems.append("killed at call %d, not %d" % (len(run.calls), run.at))
    else:
        if run.code is not None and run.code < 0:
            problems.append("ended by signal %d" % -run.code)
            return
        for at, mode, _ in run.faults:
            if at <= len(run.calls) and (at, mode.upper()) not in run.markers:
                problems.append("no fault was injected at call %d" % at)
        if run.end is None:
            problems.append("main did not return")
        elif run.end["blocks"] != "0" or run.end["files"] != "0":
            problems.append("leak: %s heap blocks and %s files still held when main returned" % (
                run.end["blocks"], run.end["files"]))
    if run.at and run.at <= plan.preamble:
        check_before_any_file(runner, run, plan, problems)
        return
    hit = plan.file_at(run.at) if run.at else None
    spans = plan.run_spans(run, hit)
    run.views = file_views(run, spans, hit)
    names = [listed_name(run.many, index) for index in range(len(spans))]
    for index, ((start, end), view) in enumerate(zip(spans, run.views)):
        found = []
        foreign = [call for call in run.calls[start:end] if any(
            names_file(call, name) for other, name in enumerate(names) if other != index)]
        if foreign:
            found.append("calls on other files inside this file's run: %s" % foreign)
        # Nothing of one file's run carries over to the next but what is
        # left on standard input: a file whose run nothing hit, given the
        # same answers, makes the calls it made in the listing.
        if index != hit and not (killed and hit is not None and index > hit) and (
                view.scenario.answers == plan.answers[index]) and (
                run.calls[start:end] != plan.listed[slice(*plan.spans[index])]):
            found.append("its calls differ from the listing's, though nothing hit its run")
        check_order(view.scenario, view.calls, found)
        check_files(view, found)
        problems.extend("%s: %s" % (view.name, problem) for problem in found)
    if killed:
        check_many_kill(runner, run, plan, hit, problems)
    else:
        check_many_ending(runner, run, plan, hit, problems)


def check_before_any_file(runner, run, plan, problems):
    """A failure or a kill before the first file's run: nothing is opened,
    nothing is told but the failure, and every file stays as it was."""
    if any(names_file(call, listed_name(run.many, index)) for call in run.calls
           for index in range(len(run.many.files))):
        problems.append("a file was opened after a failure before the files' runs")
    if run.mode != "kill":
        message = "\n%s: malloc buffer(s) failed: %s\n\n" % (runner.name, cause("ENOMEM"))
        if run.code != 3 or run.stderr.decode("latin-1") != message or run.stdout:
            problems.append("expected exit 3, only %r on stderr and nothing on stdout; got %s, %r, %r" % (
                message, run.code, run.stderr, run.stdout))
    for index in range(len(run.many.files)):
        view = FileView(run, index, (0, 0), False, b"")
        if not untouched(view, plan.keeps_access_time[index]) or view.temporaries:
            problems.append("%s: changed, though no file's run began" % view.name)


def check_many_kill(runner, run, plan, hit, problems):
    """Files whose runs ended before the kill are as they ended in the
    listing; the file being worked on keeps its original; later files were
    never touched."""
    for index, view in enumerate(run.views):
        found = []
        keeps = plan.keeps_access_time[index]
        if hit is None or index < hit:
            view.code = answered_outcome(runner, view).codes[0]
            check_file_end(runner, view, None, keeps, found)
        elif index == hit:
            if view.temporaries and not copy_named(view.calls[:-1]):
                found.append("a copy that had no name yet was left behind: %s" % (
                    [os.path.basename(path) for path in view.temporaries],))
            check_untouched_or_recoverable(view, keeps, found)
        elif not untouched(view, keeps) or view.temporaries:
            found.append("changed, though its run had not begun")
        problems.extend("%s: %s" % (view.name, problem) for problem in found)


def check_many_ending(runner, run, plan, hit, problems):
    """Each file's outcome in the summary is one that its run allows (the
    hit file's by the failed call, the others' as when nothing fails), the
    failure is told on stderr, the files are as that outcome leaves them,
    and the summary and exit code add up."""
    listed = read_summary(runner, run)
    if listed is None:
        problems.append("no summary on stdout: %r" % run.stdout)
        return
    stderr = run.stderr.decode("latin-1")
    codes = []
    for index, view in enumerate(run.views):
        found = []
        outcome = expected_outcome(runner, view) if index == hit else answered_outcome(runner, view)
        declined, code = listed.get(view.target, (False, 0))
        view.code = code
        codes.append((declined, code))
        refusal = outcome.message is not None and any(text in outcome.message for text in REFUSALS)
        if code not in outcome.codes:
            found.append("exit %s in the summary, expected %s" % (
                code, " or ".join(str(one) for one in outcome.codes)))
        elif code != 0 and declined != refusal:
            found.append("listed as %s, but its outcome is %r" % ("declined" if declined else "failed",
                                                                  outcome.message))
        if code != 0 and outcome.message is not None and outcome.message not in stderr:
            found.append("expected the message %r, stderr has %r" % (outcome.message, stderr))
        if code != 0 and not declined and "\n%s: " % runner.name not in stderr:
            found.append("a failure without a message on stderr: %r" % stderr)
        check_ending(runner, view, found)
        check_file_end(runner, view, outcome, plan.keeps_access_time[index], found)
        problems.extend("%s: %s" % (view.name, problem) for problem in found)
    summary, code = expected_summary(runner, run, codes)
    if not run.stdout.decode("latin-1").endswith(summary):
        problems.append("stdout does not end with the summary %r: %r" % (summary, run.stdout[-400:]))
    if run.code != code:
        problems.append("exit code %s, expected %d from the files' outcomes %s" % (run.code, code, codes))
    failed_syncs = [call for view in run.views for call in failed_calls(view)
                    if call.function == "fsync" and not (call.object == HERE and run.error_number == "EINVAL")]
    if failed_syncs and run.code == 0:
        problems.append("success after a failed fsync: %s" % (failed_syncs,))


def run_many_scenario(runner, many, executor):
    listing = ManyRun(runner, many, "list", 0)
    problems = []
    try:
        plan = ManyPlan(many, listing.calls)
        check_many_run(runner, listing, plan, problems)
        for index, scenario in enumerate(many.files):
            check_listing(scenario, plan.view_calls(index), problems)
    except RuntimeError as failure:
        problems.append(str(failure))
    problems = ["%s: listing run: %s (kept in %s)" % (many.name, problem, listing.directory) for problem in problems]
    if problems:
        return 0, 0, 0, problems
    shutil.rmtree(listing.directory, ignore_errors=True)

    listed = plan.listed
    jobs = []
    for index, call in enumerate(listed, start=1):
        jobs.append(("fail", index, None, None))
        hit = plan.file_at(index)
        if hit is not None:
            start = plan.spans[hit][0]
            calls = plan.view_calls(hit)
            jobs.extend((mode, index, number, None) for mode, number in
                        other_runs(many.files[hit], calls[index - start - 1], calls[:index - start - 1]))
        jobs.append(("kill", index, None, None))
    # Someone else changes a file from after its run's first look at it up
    # to its last before the first write, as for one file.
    for hit, (start, _) in enumerate(plan.spans):
        calls = plan.view_calls(hit)
        writes = [index for index, call in enumerate(calls, start=1) if writes_target(call)]
        looks = [index for index, call in enumerate(calls, start=1) if
                 (is_call(call, "fstat", TARGET) or is_call(call, "stat", TARGET)) and index < (writes or [1 << 30])[0]]
        first = [index for index in looks if calls[index - 1].function == "fstat"]
        if first:
            jobs.extend(("touch", start + index, None, hit) for index in range(first[0] + 1, looks[-1] + 1))

    def one(job):
        run = ManyRun(runner, many, *job)
        return run, lambda found: check_many_run(runner, run, plan, found)

    return run_jobs(executor, jobs, listed, one, problems)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--emulator", default="", help="emulator command, words separated by commas")
    parser.add_argument("--work", help="scratch directory (default: ./fault-work)")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--only", action="append", help="run only this scenario (repeatable)")
    options = parser.parse_args()
    emulator = [part for part in options.emulator.split(",") if part]
    work = os.path.abspath(options.work or "fault-work")
    shutil.rmtree(work, ignore_errors=True)
    runner = Runner(options.program, options.library, emulator, work)
    many = many_files()
    if emulator and not options.only:
        # Under an emulator every run is slow. Running files one after
        # another is the same code on every build; one scenario of it shows
        # that the emulated build runs it too.
        print("under %s: only %s of the many-files scenarios" % (emulator[0], many[0].name))
        many = many[:1]
    chosen = [scenario for scenario in scenarios() + many if not options.only or scenario.name in options.only]

    started = time.time()
    total_faults = total_kills = total_changes = 0
    all_problems = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as executor:
        for scenario in chosen:
            begun = time.time()
            run = run_many_scenario if isinstance(scenario, ManyFiles) else run_scenario
            faults, kills, changes, problems = run(runner, scenario, executor)
            total_faults += faults
            total_kills += kills
            total_changes += changes
            all_problems.extend(problems)
            print("%-28s %4d fault points %4d kill points %3d change points %3d problems %6.1f s" % (
                scenario.name, faults, kills, changes, len(problems), time.time() - begun), flush=True)
    print("%-28s %4d fault points %4d kill points %3d change points %3d problems %6.1f s" % (
        "total", total_faults, total_kills, total_changes, len(all_problems), time.time() - started))
    for problem in all_problems:
        print("PROBLEM " + problem)
    if all_problems:
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
