"""Fault injection and crash points for bytepatch: nothing may be lost.

For every scenario the program first runs once under the preloaded fault
library (fault_inject.c) to list the I/O and allocation calls it makes. Then,
for each call N of that list, it runs again with call N failing (fwrite and
fread also moving only half of their bytes, and a few calls also failing with
the other errno the program treats apart), and once more killed with SIGKILL
just before call N. After every run the outcome is checked against what the
failed call allows: the exit code and message; after a success the edited
target, the backup and the times of both; otherwise an original that can still
be had, byte for byte and with its times, from the untouched target or from a
backup that was complete and synced before the target was opened.

usage: run_faults.py --program BYTEPATCH --library FAULT_LIBRARY
                     [--emulator=qemu-i386] [--work DIR] [--jobs 2] [--only SCENARIO]
"""
import argparse
import concurrent.futures
import errno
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
O_DIRECTORY = 0o200000
O_NOATIME = 0o1000000  # the same on x86-64 and i386
SANITIZER_OPTIONS = {
    # The fault library comes first in the preload list, which ASan must
    # allow. Sanitizer findings get an exit code apart from the program's.
    "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=1:exitcode=86",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=86",
    "LSAN_OPTIONS": "exitcode=86",
}
PROGRAM_CODES = {1, 2, 3, 4, 6, 7, 64, 254}
REFUSALS = ("will not be modified, exiting\n\n", "will not be overwritten, exiting\n\n",
            "no filename given, exiting\n\n")

# Paths in a call listing are written relative to the run's own directory, so
# that the listings of different runs compare equal.
HERE = "$RUN"
TARGET = HERE + "/target.bin"
BACKUP = TARGET + ".bak"


class Scenario:
    def __init__(self, name, data, answers=b"", find=None, replace=None, prompt=False, old_backup=False,
                 declined=False):
        self.name = name
        self.data = data
        self.answers = answers          # typed after the file name, if any
        self.find = find                # None: the program's defaults
        self.replace = replace
        self.prompt = prompt            # the file name is typed at the prompt
        self.old_backup = old_backup    # a backup from an earlier run is there
        self.declined = declined        # the answers refuse to overwrite it
        self.edited = edited_bytes(data, find or b".mbm", replace or b".png")


def edited_bytes(data, find, replace):
    """The bytes after the program's pass: every leftmost occurrence, none
    overlapping, which is what bytes.replace does."""
    return data.replace(find, replace)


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
        Scenario("backup-exists-yes", file_with_occurrences(20000, 3), answers=b"yes\n", old_backup=True),
        Scenario("backup-exists-no", file_with_occurrences(20000, 6), answers=b"no\n", old_backup=True,
                 declined=True),
        Scenario("empty", b"", answers=b"yes\n"),
        # Smaller than a stdio buffer, and the name typed at the prompt.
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
            # The emulator itself must not load the (guest) library.
            return self.emulator + ["-E", "LD_PRELOAD=" + self.library, self.program] + arguments
        return [self.program] + arguments

    def environment(self, log, mode, at, error_number):
        environment = dict(os.environ)
        environment.pop("LD_PRELOAD", None)
        for key, value in SANITIZER_OPTIONS.items():
            environment[key] = environment[key] + ":" + value if environment.get(key) else value
        if not self.emulator:
            environment["LD_PRELOAD"] = self.library
        environment["BYTEPATCH_FAULT_LOG"] = log
        environment["BYTEPATCH_FAULT_MODE"] = mode
        environment["BYTEPATCH_FAULT_AT"] = str(at)
        environment["BYTEPATCH_FAULT_ERRNO"] = str(getattr(errno, error_number) if error_number else 0)
        return environment


class Run:
    """One run of the program in a directory of its own, and what it left."""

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
        self.timed_out = False
        with open(stdin_path, "rb") as stdin:
            try:
                result = subprocess.run(runner.command(arguments), stdin=stdin, capture_output=True,
                                        env=runner.environment(log_path, mode, at, error_number),
                                        timeout=RUN_TIMEOUT)
                self.code, self.stdout, self.stderr = result.returncode, result.stdout, result.stderr
            except subprocess.TimeoutExpired as expired:
                self.timed_out = True
                self.code, self.stdout, self.stderr = None, expired.stdout or b"", expired.stderr or b""
        self.calls, self.markers, self.end = read_log(log_path, self.directory)
        # Times first: reading a file can move its access time.
        self.target_state = file_state(self.target)
        self.backup_state = file_state(self.backup)

    def describe(self):
        what = self.mode + (" with " + self.error_number if self.error_number else "")
        return "%s: %s at call %d" % (self.scenario.name, what, self.at)


def file_state(path):
    """((access, modification), bytes) of a file, or None."""
    if not os.path.lexists(path):
        return None
    status = os.stat(path)
    with open(path, "rb") as stream:
        return (int(status.st_atime), int(status.st_mtime)), stream.read()


def read_log(path, directory):
    """The listed calls as (function, object, detail), the FAIL/SHORT/KILL
    markers as (calls before them, word), and the END fields."""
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


def opened_for(calls, path):
    """How the last stream on path was opened: "rb", "wb" or None."""
    for function, target_object, detail in reversed(calls):
        if function in ("fopen", "fdopen") and target_object == path:
            return detail
    return None


def open_flags(detail):
    return int(detail, 8) if detail.startswith("0") else int(detail)


class Outcome:
    """What the failure of one call allows: the exit code, the message, and
    whether the target's times are known (only its stat can lose them)."""

    def __init__(self, code, message=None, times_known=True):
        self.code = code
        self.message = message
        self.times_known = times_known


def usual_outcome(run, times_known=True):
    """How the scenario ends when nothing fails, or when a failure changes nothing."""
    if run.scenario.declined:
        return Outcome(7, "backup %s will not be overwritten, exiting\n\n" % run.backup, times_known)
    return Outcome(0, None, times_known)


def expected_outcome(runner, run, calls):
    """The outcome when call run.at of the listing fails."""
    name = runner.name
    function, target_object, detail = calls[run.at - 1]
    earlier = calls[:run.at - 1]
    target, backup = run.target, run.backup

    def message(text):
        return "\n%s: %s\n\n" % (name, text)

    if function == "malloc":
        if sum(1 for call in earlier if call[0] == "malloc") < 5:
            return Outcome(3, message("malloc buffer(s) failed"))
        return Outcome(3, message("allocate buffer for %s failed" % target))
    if function == "fgets":
        if run.scenario.prompt and not any(call[0] == "fgets" for call in earlier):
            return Outcome(64, "%s: no filename given, exiting\n\n" % name)
        if any(call[0] == "lstat" and call[1] == BACKUP for call in earlier):
            return Outcome(7, "backup %s will not be overwritten, exiting\n\n" % backup)
        return Outcome(7, "file %s will not be modified, exiting\n\n" % target)
    if function == "stat" and target_object == TARGET and not any(
            call[0] == "stat" and call[1] == TARGET for call in earlier):
        return usual_outcome(run, times_known=False)
    if function == "stat" and target_object in (TARGET, BACKUP):
        return usual_outcome(run)  # the check that the backup is not the target itself: not the same
    if function == "lstat" and target_object == BACKUP:
        if run.error_number in ("ENOENT", "ENOTDIR"):
            return Outcome(0)  # told that nothing is there: no question
        # Any other failure may hide an earlier backup, so the question is
        # asked and the next typed line answers it.
        asked = sum(1 for call in earlier if call[0] == "fgets") - (1 if run.scenario.prompt else 0)
        lines = run.scenario.answers.split(b"\n")
        answer = lines[asked] if asked < len(lines) else b""
        if answer.strip().startswith(b"yes"):
            return Outcome(0)
        return Outcome(7, "backup %s will not be overwritten, exiting\n\n" % backup)
    if function == "open" and target_object == TARGET and not open_flags(detail) & O_DIRECTORY:
        if run.error_number == "EPERM" and open_flags(detail) & O_NOATIME:
            return usual_outcome(run)  # not the owner: read the ordinary way
        return Outcome(1, message("open %s for read failed" % target))
    if function in ("fopen", "fdopen"):
        if target_object == TARGET and detail == "rb":
            return Outcome(1, message("open %s for read failed" % target))
        if target_object == BACKUP and detail == "wb":
            return Outcome(6, message("open %s for write failed" % backup))
        if target_object == TARGET and detail == "wb":
            return Outcome(7, message("open %s for write failed" % target))
    reading = target_object == TARGET and opened_for(earlier, TARGET) == "rb"
    if function in ("fseeko", "ftello") and reading:
        return Outcome(2, message("get size of %s failed" % target))
    if function == "fread" and reading:
        if detail == "0" and run.mode != "short":
            return usual_outcome(run)  # nothing to read
        return Outcome(4, message("error reading %s" % target))
    if function == "fclose" and reading:
        return usual_outcome(run)  # the bytes are all in memory; nothing depends on this close
    if target_object in (TARGET, BACKUP) and opened_for(earlier, target_object) == "wb":
        if function == "fwrite" and detail == "0":
            return usual_outcome(run)  # nothing to write, nothing to lose
        if function in ("fwrite", "fflush", "futimens", "fsync", "fclose"):
            return Outcome(254, message("error writing %s (disk full?)" % (
                target if target_object == TARGET else backup)))
    if target_object == HERE and function in ("open", "fsync", "close"):
        if function == "fsync" and run.error_number == "EINVAL":
            return usual_outcome(run)  # a file system that cannot sync a directory
        return Outcome(254, message("error writing %s (disk full?)" % backup))
    if function in ("fwrite", "fflush") and target_object == "<stdout>":
        return usual_outcome(run)  # the prompt or the report: no file depends on them
    raise RuntimeError("no rule for a failure of %s(%s, %s): a call new to this test" % (
        function, target_object, detail))


def other_error_numbers(call):
    """Errors, besides the usual one, that the program handles in a way of its own."""
    function, target_object, detail = call
    if function == "open" and target_object == TARGET and open_flags(detail) & O_NOATIME:
        return ["EPERM"]
    if function == "fsync" and target_object == HERE:
        return ["EINVAL"]
    if function == "lstat" and target_object == BACKUP:
        return ["ENOENT"]
    return []


def original_recoverable(run, keeps_access_time):
    """The target untouched, or the backup with the target's bytes and times.
    Where the program reads without O_NOATIME (or falls back to that, as a
    reader that does not own the file must) the kernel may move the target's
    access time."""
    keeps_access_time = keeps_access_time and run.error_number != "EPERM"
    data = run.scenario.data
    if run.target_state is not None and run.target_state[1] == data:
        access, modification = run.target_state[0]
        if modification == TARGET_TIMES[1] and (access == TARGET_TIMES[0] or not keeps_access_time):
            return True
    return run.backup_state == (TARGET_TIMES, data)


def check_untouched_until_opened(run, problems):
    opened = {(call[1], call[2]) for call in run.calls if call[0] == "fopen"}
    if (BACKUP, "wb") not in opened:
        before = (OLD_BACKUP_TIMES, OLD_BACKUP_BYTES) if run.scenario.old_backup else None
        if run.backup_state != before:
            problems.append("backup changed, though never opened for writing")
    if (TARGET, "wb") not in opened and (run.target_state is None or run.target_state[1] != run.scenario.data):
        problems.append("target changed, though never opened for writing")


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
    return True


def check_fault_run(runner, run, listed, keeps_access_time, problems):
    if not check_common(run, listed, problems):
        return
    outcome = expected_outcome(runner, run, listed) if run.at else usual_outcome(run)
    if run.code is not None and run.code < 0:
        problems.append("ended by signal %d" % -run.code)
        return
    if run.at and (run.at, run.mode.upper()) not in run.markers:
        problems.append("no fault was injected at call %d" % run.at)
    if run.end is None:
        problems.append("main did not return")
    elif run.end["blocks"] != "0" or run.end["files"] != "0":
        problems.append("leak: %s heap blocks and %s files still held when main returned" % (
            run.end["blocks"], run.end["files"]))
    stderr = run.stderr.decode("latin-1")
    if run.code != outcome.code:
        problems.append("exit code %s, expected %s; stderr %r" % (run.code, outcome.code, stderr))
    if run.code == 0:
        if ("\n%s: Report:\n" % runner.name).encode() not in run.stdout:
            problems.append("success without the report")
        if run.target_state is None or run.target_state[1] != run.scenario.edited:
            problems.append("success, but the target does not hold the edited bytes")
        if run.backup_state is None or run.backup_state[1] != run.scenario.data:
            problems.append("success, but the backup does not hold the original bytes")
        if outcome.times_known:
            for what, state in (("target", run.target_state), ("backup", run.backup_state)):
                if state is not None and state[0] != TARGET_TIMES:
                    problems.append("success, but the %s's times are %s, not %s" % (
                        what, state[0], TARGET_TIMES))
        return
    if run.code not in PROGRAM_CODES:
        problems.append("exit code %s is none of the program's" % run.code)
    if not stderr.startswith("\n%s: " % runner.name) and not any(text in stderr for text in REFUSALS):
        problems.append("no error message on stderr: %r" % stderr)
    if outcome.message is not None and outcome.message not in stderr:
        problems.append("expected the message %r, stderr has %r" % (outcome.message, stderr))
    if not original_recoverable(run, keeps_access_time):
        problems.append("original lost: neither the target nor the backup holds it with its times")
    check_untouched_until_opened(run, problems)


def check_kill_run(runner, run, listed, keeps_access_time, problems):
    if not check_common(run, listed, problems):
        return
    if run.code != -9:
        problems.append("expected a kill before call %d, ended with %s" % (run.at, run.code))
    if len(run.calls) != run.at or (run.at, "KILL") not in run.markers:
        problems.append("killed at call %d, not %d" % (len(run.calls), run.at))
    if not original_recoverable(run, keeps_access_time):
        problems.append("original lost: neither the target nor the backup holds it with its times")
    check_untouched_until_opened(run, problems)


def check_order(calls, problems):
    """The backup's bytes, times and name reach the disk before the target is
    opened for writing."""

    def position(function, target_object, detail=None):
        for index, call in enumerate(calls):
            if call[0] == function and call[1] == target_object and detail in (None, call[2]):
                return index
        return None

    target_open = position("fopen", TARGET, "wb")
    if target_open is None:
        return  # a run that ends without writing the target
    for function, target_object in (("fwrite", BACKUP), ("futimens", BACKUP), ("fsync", BACKUP),
                                    ("fclose", BACKUP), ("fsync", HERE)):
        index = position(function, target_object)
        if index is None or index > target_open:
            problems.append("%s of %s does not come before the target is opened for writing" % (
                function, target_object))


def run_scenario(runner, scenario, executor):
    problems = []
    listing = Run(runner, scenario, "list", 0)
    listed = listing.calls
    keeps_access_time = any(call[0] == "open" and call[1] == TARGET and open_flags(call[2]) & O_NOATIME
                            for call in listed)
    check_fault_run(runner, listing, listed, keeps_access_time, problems)
    check_order(listed, problems)
    problems = ["%s: listing run: %s (kept in %s)" % (scenario.name, problem, listing.directory)
                for problem in problems]
    if not problems:
        shutil.rmtree(listing.directory, ignore_errors=True)

    jobs = []
    for index, call in enumerate(listed, start=1):
        jobs.append(("fail", index, None))
        jobs.extend(("fail", index, error_number) for error_number in other_error_numbers(call))
        if call[0] in ("fwrite", "fread") and call[2] != "0":
            jobs.append(("short", index, None))
        jobs.append(("kill", index, None))

    def one(job):
        run = Run(runner, scenario, *job)
        found = []
        try:
            check = check_kill_run if run.mode == "kill" else check_fault_run
            check(runner, run, listed, keeps_access_time, found)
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
    faults = sum(1 for job in jobs if job[0] != "kill")
    kills = sum(1 for job in jobs if job[0] == "kill")
    return faults, kills, problems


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
    chosen = [scenario for scenario in scenarios() if not options.only or scenario.name in options.only]

    started = time.time()
    total_faults = total_kills = 0
    all_problems = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as executor:
        for scenario in chosen:
            begun = time.time()
            faults, kills, problems = run_scenario(runner, scenario, executor)
            total_faults += faults
            total_kills += kills
            all_problems.extend(problems)
            print("%-18s %4d fault points %4d kill points %3d problems %6.1f s" % (
                scenario.name, faults, kills, len(problems), time.time() - begun), flush=True)
    print("%-18s %4d fault points %4d kill points %3d problems %6.1f s" % (
        "total", total_faults, total_kills, len(all_problems), time.time() - started))
    for problem in all_problems:
        print("PROBLEM " + problem)
    if all_problems:
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
