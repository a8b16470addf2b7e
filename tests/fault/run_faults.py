"""Fault injection and crash points for bytepatch: nothing may be lost.

For every scenario the program first runs once under the preloaded fault
library to list the I/O and allocation calls it makes. Then, for each call N
of that list, it runs again with call N failing (and, for fwrite and fread,
with call N moving only half of its bytes), and once more killed with SIGKILL
just before call N. After every run the outcome is checked against what the
failed call allows: the exit code and message, the edited file and the backup
with their times after a success, and otherwise an original that can still be
had, byte for byte and with its times, from the target or from a backup that
was complete and synced before the target was opened.

usage: run_faults.py --program BYTEPATCH --library FAULT_LIBRARY
                     [--emulator 'qemu-i386'] [--work DIR] [--jobs 2] [--quick]
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import time

SIGNATURE = b"\xff\x2a\x01\x00"
# Distinctive old times for the target (access, modification) and for a
# backup left by an earlier run.
TARGET_TIMES = (1000000007, 1100000013)
OLD_BACKUP_TIMES = (900000011, 950000017)
OLD_BACKUP_BYTES = b"an earlier backup, which only a yes may replace\n"
RUN_TIMEOUT = 120
SANITIZER_OPTIONS = {
    # The fault library comes first in the preload list; ASan must allow it.
    # Sanitizer findings get an exit code of their own, apart from the
    # program's codes.
    "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=1:exitcode=86",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=86",
    "LSAN_OPTIONS": "exitcode=86",
}
PROGRAM_CODES = {1, 2, 3, 4, 6, 7, 64, 254}


class Scenario:
    def __init__(self, name, data, answers=b"", find=None, replace=None, prompt=False,
                 old_backup=False):
        self.name = name
        self.data = data
        self.answers = answers          # typed after the file name, if any
        self.find = find                # None: the program's defaults
        self.replace = replace
        self.prompt = prompt            # the file name is typed at the prompt
        self.old_backup = old_backup    # a backup from an earlier run exists
        self.edited = edited_bytes(data, find or b".mbm", replace or b".png")


def edited_bytes(data, find, replace):
    """The bytes after the program's one left-to-right pass: a byte that
    breaks a partial match is not tried as a new start."""
    out = bytearray(data)
    matched = 0
    last = len(find) - 1
    if last < 0:
        return bytes(out)
    for position, byte in enumerate(data):
        if byte == find[matched]:
            if matched == last:
                out[position - last:position + 1] = replace
                matched = 0
            else:
                matched += 1
        else:
            matched = 0
    return bytes(out)


def file_with_occurrences(size, seed, signature=SIGNATURE, every=997):
    generator = random.Random(seed)
    data = bytearray(signature + generator.randbytes(max(0, size - len(signature))))
    for position in range(len(signature) + 3, size - 4, every):
        data[position:position + 4] = b".mbm"
    return bytes(data[:size])


def scenarios():
    mismatched = bytearray(file_with_occurrences(20000, 2, signature=b"\x12\x34\x56\x9a"))
    mismatched[500:504] = b"ABCD"
    return [
        Scenario("matching", file_with_occurrences(20000, 1)),
        Scenario("mismatch-yes", bytes(mismatched), answers=b"yes\n", find=b"ABCD", replace=b"WXYZ"),
        Scenario("backup-exists-yes", file_with_occurrences(20000, 3), answers=b"yes\n",
                 old_backup=True),
        Scenario("empty", b"", answers=b"yes\n"),
        Scenario("small-prompt", file_with_occurrences(100, 4, every=40), prompt=True),
        Scenario("large", file_with_occurrences(3 * 1024 * 1024 + 5, 5, every=65537)),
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
            return self.emulator + ["-E", "LD_PRELOAD=" + self.library, self.program] + arguments
        return [self.program] + arguments

    def environment(self, log, mode, at):
        environment = dict(os.environ)
        environment.pop("LD_PRELOAD", None)
        for key, value in SANITIZER_OPTIONS.items():
            environment[key] = (environment[key] + ":" + value) if environment.get(key) else value
        if not self.emulator:
            environment["LD_PRELOAD"] = self.library
        environment["BYTEPATCH_FAULT_LOG"] = log
        environment["BYTEPATCH_FAULT_MODE"] = mode
        environment["BYTEPATCH_FAULT_AT"] = str(at)
        return environment


class Run:
    """One run of the program in a directory of its own."""

    def __init__(self, runner, scenario, mode, at):
        self.scenario = scenario
        self.mode = mode
        self.at = at
        self.directory = os.path.join(runner.work, scenario.name, "%s-%d" % (mode, at))
        shutil.rmtree(self.directory, ignore_errors=True)
        os.makedirs(self.directory)
        self.target = os.path.join(self.directory, "target.bin")
        self.backup = self.target + ".bak"
        self.log_path = os.path.join(self.directory, "calls.log")
        with open(self.target, "wb") as stream:
            stream.write(scenario.data)
        os.utime(self.target, TARGET_TIMES)
        if scenario.old_backup:
            with open(self.backup, "wb") as stream:
                stream.write(OLD_BACKUP_BYTES)
            os.utime(self.backup, OLD_BACKUP_TIMES)
        typed = (self.target.encode() + b"\n" if scenario.prompt else b"") + scenario.answers
        stdin_path = os.path.join(self.directory, "answers.txt")
        with open(stdin_path, "wb") as stream:
            stream.write(typed)
        arguments = [] if scenario.prompt else [self.target]
        if scenario.find is not None:
            arguments += [scenario.find.decode(), scenario.replace.decode()]
        self.started = time.time()
        self.timed_out = False
        with open(stdin_path, "rb") as stdin:
            try:
                result = subprocess.run(runner.command(arguments), stdin=stdin, capture_output=True,
                                        env=runner.environment(self.log_path, mode, at),
                                        timeout=RUN_TIMEOUT)
                self.code, self.stdout, self.stderr = result.returncode, result.stdout, result.stderr
            except subprocess.TimeoutExpired as expired:
                self.timed_out = True
                self.code, self.stdout, self.stderr = None, expired.stdout or b"", expired.stderr or b""
        self.calls, self.markers, self.end = read_log(self.log_path, self.directory)

    def file_state(self, path):
        """(times, bytes) of a file, the times taken before the read can move them."""
        if not os.path.lexists(path):
            return None
        status = os.stat(path)
        with open(path, "rb") as stream:
            return (int(status.st_atime), int(status.st_mtime)), stream.read()

    def describe(self):
        return "%s: %s at call %d" % (self.scenario.name, self.mode, self.at)


# Paths in the call listing are written relative to the run's directory, so
# that the listings of different runs compare equal.
HERE = "$RUN"
TARGET = HERE + "/target.bin"
BACKUP = TARGET + ".bak"


def read_log(path, directory):
    calls, markers, end = [], [], None
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as stream:
            for line in stream:
                fields = line.rstrip("\n").split("\t")
                if fields[0].isdigit():
                    function, target_object, detail = fields[1:4]
                    if target_object == directory or target_object.startswith(directory + "/"):
                        target_object = HERE + target_object[len(directory):]
                    calls.append((function, target_object, detail))
                elif fields[0] == "END":
                    end = dict(field.split("=") for field in fields[1:])
                else:
                    markers.append((len(calls), fields[0]))
    except FileNotFoundError:
        pass
    return calls, markers, end


class Outcome:
    """What a failure of one call allows: exit code, message, and whether the
    times of the target are known (only its stat can lose them)."""

    def __init__(self, code, message=None, times_known=True):
        self.code = code
        self.message = message
        self.times_known = times_known


def expected_outcome(runner, run, calls, index, short):
    """The outcome when call index (from 0) of the listed calls fails."""
    name = runner.name
    function, target_object, detail = calls[index]
    target, backup = run.target, run.backup

    def write_error(path):
        return Outcome(254, "\n%s: error writing %s (disk full?)\n\n" % (name, path))

    earlier = calls[:index]
    if function == "malloc":
        if sum(1 for call in earlier if call[0] == "malloc") < 5:
            return Outcome(3, "\n%s: malloc buffer(s) failed\n\n" % name)
        return Outcome(3, "\n%s: allocate buffer for %s failed\n\n" % (name, target))
    if function == "fgets":
        if run.scenario.prompt and not any(call[0] == "fgets" for call in earlier):
            return Outcome(64, "%s: no filename given, exiting\n\n" % name)
        if any(call[0] == "lstat" and call[1] == BACKUP for call in earlier):
            return Outcome(7, "backup %s will not be overwritten, exiting\n\n" % backup)
        return Outcome(7, "file %s will not be modified, exiting\n\n" % target)
    if function == "stat" and target_object == TARGET:
        return Outcome(0, times_known=False)
    if function == "lstat" and target_object == BACKUP:
        # An unreadable name is taken for a free one, as an unopenable one was.
        return Outcome(0)
    if function == "fopen":
        if target_object == TARGET and detail == "rb":
            return Outcome(1, "\n%s: open %s for read failed\n\n" % (name, target))
        if target_object == BACKUP and detail == "wb":
            return Outcome(6, "\n%s: open %s for write failed\n\n" % (name, backup))
        if target_object == TARGET and detail == "wb":
            return Outcome(7, "\n%s: open %s for write failed\n\n" % (name, target))
    reading = opened_for(earlier, target_object) == "rb"
    if function in ("fseeko", "ftello") and target_object == TARGET and reading:
        return Outcome(2, "\n%s: get size of %s failed\n\n" % (name, target))
    if function == "fread" and target_object == TARGET and reading:
        if detail == "0" and not short:
            return Outcome(0)
        return Outcome(4, "\n%s: error reading %s\n\n" % (name, target))
    if function == "fclose" and target_object == TARGET and reading:
        return Outcome(0)  # the read is complete; nothing depends on this close
    if target_object in (TARGET, BACKUP) and opened_for(earlier, target_object) == "wb":
        if function == "fwrite" and detail == "0":
            return Outcome(0)  # nothing to write, nothing that could be lost
        if function in ("fwrite", "fflush", "futimens", "fsync", "fclose"):
            return write_error(target if target_object == TARGET else backup)
    if target_object == HERE and function in ("open", "fsync", "close"):
        return write_error(backup)
    if function in ("fwrite", "fflush") and target_object == "<stdout>":
        return Outcome(0)  # the prompt or the report: no file depends on them
    raise RuntimeError("no rule for a failure of %s(%s, %s): the program makes a new call"
                       % (function, target_object, detail))


def opened_for(calls, path):
    for function, target_object, detail in reversed(calls):
        if function == "fopen" and target_object == path:
            return detail
    return None


def original_recoverable(run, target_state, backup_state):
    """Either the target is untouched (its access time may have moved with
    the read) or the backup holds its bytes and times."""
    data = run.scenario.data
    if target_state is not None and target_state[1] == data:
        times = target_state[0]
        if times[1] == TARGET_TIMES[1] and (times[0] == TARGET_TIMES[0] or times[0] >= int(run.started) - 1):
            return True
    return backup_state is not None and backup_state == (TARGET_TIMES, data)


def check_common(run, listed, problems):
    if run.timed_out:
        problems.append("did not end within %d s" % RUN_TIMEOUT)
        return
    stderr = run.stderr.decode("latin-1")
    for word in ("Sanitizer", "runtime error:"):
        if word in stderr:
            problems.append("sanitizer report:\n" + stderr)
    # The calls up to the one acted on are the listed ones: the numbering is
    # reproducible.
    prefix = min(run.at, len(run.calls))
    if run.calls[:prefix] != listed[:prefix]:
        problems.append("calls differ from the listing run before call %d" % run.at)


def check_untouched_until_opened(run, target_state, backup_state, problems):
    opened = {(call[1], call[2]) for call in run.calls if call[0] == "fopen"}
    if (BACKUP, "wb") not in opened:
        expected = (OLD_BACKUP_TIMES, OLD_BACKUP_BYTES) if run.scenario.old_backup else None
        if backup_state != expected:
            problems.append("backup changed though the program never opened it for writing")
    if (TARGET, "wb") not in opened and (target_state is None or target_state[1] != run.scenario.data):
        problems.append("target changed though the program never opened it for writing")


def check_fault_run(runner, run, listed, problems):
    check_common(run, listed, problems)
    if run.timed_out:
        return
    outcome = expected_outcome(runner, run, listed, run.at - 1, run.mode == "short") if run.at else Outcome(0)
    if run.code is not None and run.code < 0:
        problems.append("ended by signal %d" % -run.code)
        return
    if run.at and (run.at, run.mode.upper()) not in run.markers:
        problems.append("the fault was not injected at call %d" % run.at)
    if run.end is None:
        problems.append("main did not return")
    elif run.end["blocks"] != "0" or run.end["files"] != "0":
        problems.append("leak: %s heap blocks and %s files still held when main returned"
                        % (run.end["blocks"], run.end["files"]))
    target_state = run.file_state(run.target)
    backup_state = run.file_state(run.backup)
    stderr = run.stderr.decode("latin-1")
    if run.code != outcome.code:
        problems.append("exit code %s, expected %s" % (run.code, outcome.code))
    if run.code == 0:
        if ("\n%s: Report:\n" % runner.name).encode() not in run.stdout:
            problems.append("success without the report")
        if target_state is None or target_state[1] != run.scenario.edited:
            problems.append("success, but the target does not hold the edited bytes")
        if backup_state is None or backup_state[1] != run.scenario.data:
            problems.append("success, but the backup does not hold the original bytes")
        if outcome.times_known:
            if target_state is not None and target_state[0] != TARGET_TIMES:
                problems.append("success, but the target's times are %s" % (target_state[0],))
            if backup_state is not None and backup_state[0] != TARGET_TIMES:
                problems.append("success, but the backup's times are %s" % (backup_state[0],))
        return
    if run.code not in PROGRAM_CODES:
        problems.append("exit code %s is none of the program's" % run.code)
    refusal = any(text in stderr for text in ("will not be modified, exiting", "will not be overwritten, exiting",
                                              "no filename given, exiting"))
    if not stderr.startswith("\n%s: " % runner.name) and not refusal:
        problems.append("no error message on stderr: %r" % stderr)
    if outcome.message is not None and outcome.message not in stderr:
        problems.append("expected message %r, stderr has %r" % (outcome.message, stderr))
    if not original_recoverable(run, target_state, backup_state):
        problems.append("original lost: neither the target nor the backup holds it with its times")
    check_untouched_until_opened(run, target_state, backup_state, problems)


def check_kill_run(runner, run, listed, problems):
    check_common(run, listed, problems)
    if run.timed_out:
        return
    if run.code != -9:
        problems.append("expected to be killed before call %d, ended with %s" % (run.at, run.code))
    if len(run.calls) != run.at or (run.at, "KILL") not in run.markers:
        problems.append("killed at call %d, not %d" % (len(run.calls), run.at))
    target_state = run.file_state(run.target)
    backup_state = run.file_state(run.backup)
    if not original_recoverable(run, target_state, backup_state):
        problems.append("original lost: neither the target nor the backup holds it with its times")
    check_untouched_until_opened(run, target_state, backup_state, problems)


def check_order(run, problems):
    """The backup's bytes, times and name reach the disk before the target is
    opened for writing."""
    calls = run.calls

    def position(function, target_object, detail=None):
        for index, call in enumerate(calls):
            if call[0] == function and call[1] == target_object and (detail is None or call[2] == detail):
                return index
        return None

    target_open = position("fopen", TARGET, "wb")
    needed = [("fwrite", BACKUP), ("futimens", BACKUP), ("fsync", BACKUP), ("fclose", BACKUP), ("fsync", HERE)]
    for function, target_object in needed:
        index = position(function, target_object)
        if index is None or target_open is None or index > target_open:
            problems.append("%s of %s does not come before the target is opened for writing"
                            % (function, target_object))


def run_scenario(runner, scenario, executor):
    problems = []
    listing = Run(runner, scenario, "count", 0)
    check_fault_run(runner, listing, listing.calls, problems)
    check_order(listing, problems)
    if problems:
        return scenario.name, 0, 0, ["%s: listing run: %s (kept in %s)" % (scenario.name, problem, listing.directory)
                                     for problem in problems]
    shutil.rmtree(listing.directory, ignore_errors=True)
    listed = listing.calls
    jobs = []
    for index, call in enumerate(listed, start=1):
        jobs.append(("fail", index))
        if call[0] in ("fwrite", "fread") and call[2] != "0":
            jobs.append(("short", index))
        jobs.append(("kill", index))

    def one(job):
        mode, index = job
        run = Run(runner, scenario, mode, index)
        found = []
        try:
            (check_kill_run if mode == "kill" else check_fault_run)(runner, run, listed, found)
        except RuntimeError as failure:
            found.append(str(failure))
        if found:
            return ["%s (%s): %s (kept in %s)" % (run.describe(), "\t".join(listed[index - 1]), problem,
                                                  run.directory) for problem in found]
        shutil.rmtree(run.directory, ignore_errors=True)
        return []

    for found in executor.map(one, jobs):
        problems.extend(found)
    faults = sum(1 for mode, _ in jobs if mode != "kill")
    kills = sum(1 for mode, _ in jobs if mode == "kill")
    return scenario.name, faults, kills, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--emulator", default="", help="';'-separated emulator command, if any")
    parser.add_argument("--work", default=None)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--only", action="append", help="run only this scenario (repeatable)")
    options = parser.parse_args()
    emulator = [part for part in options.emulator.split(";") if part]
    work = os.path.abspath(options.work or os.path.join(os.getcwd(), "fault-work"))
    shutil.rmtree(work, ignore_errors=True)
    runner = Runner(options.program, options.library, emulator, work)

    chosen = [scenario for scenario in scenarios() if not options.only or scenario.name in options.only]
    started = time.time()
    total_faults = total_kills = 0
    all_problems = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as executor:
        for scenario in chosen:
            begun = time.time()
            name, faults, kills, problems = run_scenario(runner, scenario, executor)
            total_faults += faults
            total_kills += kills
            all_problems.extend(problems)
            print("%-18s %3d fault points, %3d kill points, %d problem(s), %.1f s"
                  % (name, faults, kills, len(problems), time.time() - begun), flush=True)
    print("total: %d fault points, %d kill points in %d scenarios, %.1f s"
          % (total_faults, total_kills, len(chosen), time.time() - started))
    for problem in all_problems:
        print("PROBLEM " + problem)
    if all_problems:
        print("%d problem(s) found" % len(all_problems))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
