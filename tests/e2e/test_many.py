"""Many files in one command: the grammar of the form with --find and
--replace, each file a whole run of its own, and the summary and exit code
that a script relies on."""
import os
import re
import resource
import subprocess
import unittest

import harness
from harness import (BIG_SCRATCH, NAME, OLD_TIMES, SIGNATURE, VALGRIND, WINDOWS, Case, backup_question,
                     error, failure, report, signature_question, text)
from test_options import dry_report

FORM = "[--dry-run] [--hex] --find FIND --replace REPLACE [--] FILE..."
OLDER = b"an earlier original"
OLDER_TIMES = (1000000000, 1000000001)
# What Windows (as Wine tells it) says for the causes that only these tests meet.
WINDOWS_CAUSES = {"Operation not permitted": "Access denied", "File too large": "General failure"}


def summary(counts, *listed):
    """The summary after the files' own output; counts is the line after the
    rule without its line end, listed the lines for files neither edited nor
    unchanged."""
    return text(f"\n{NAME}: Summary:\n" + "-" * 56 + "\n" + counts + "\n" + "".join(line + "\n" for line in listed)
                + "\n")


def declined_signature(path, found):
    return signature_question(path, found) + text(f"file {path} will not be modified, exiting\n\n")


def declined_backup(path):
    return backup_question(path + ".bak") + text(f"backup {path}.bak will not be overwritten, exiting\n\n")


def any_cause(message):
    """A failure message whose cause this machine's Windows text is not
    known for: any text after the colon."""
    return re.compile(re.escape(text(f"\n{NAME}: {message}: ")) + rb"[^\r\n]+" + re.escape(text("\n\n")))


def failed(message, cause):
    """A failure message with its cause: Linux's text, or what Windows says
    instead where that is known."""
    if WINDOWS and cause in WINDOWS_CAUSES:
        cause = WINDOWS_CAUSES[cause]
    elif WINDOWS and cause not in harness.WINDOWS_CAUSES:
        return any_cause(message)
    return failure(message, cause)


def succeeds(*command):
    try:
        return subprocess.run(command, capture_output=True).returncode == 0
    except FileNotFoundError:
        return False


def read_quietly(path):
    """The bytes of a file whose access time nobody could put back (an
    immutable file, a read-only mount): read without moving it."""
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NOATIME", 0))
    try:
        with os.fdopen(descriptor, "rb", closefd=False) as file:
            return file.read()
    finally:
        os.close(descriptor)


class Many(Case):
    def assert_stream(self, actual, pieces, what):
        """A stream that is pieces in order: bytes, or patterns for the
        parts that differ between systems."""
        if all(isinstance(piece, bytes) for piece in pieces):
            self.assertEqual(actual, b"".join(pieces), what)
            return
        pattern = b"".join(piece.pattern if isinstance(piece, re.Pattern) else re.escape(piece) for piece in pieces)
        self.assertIsNotNone(re.fullmatch(pattern, actual), f"{what}: {actual!r} does not match {pattern!r}")

    def assert_run(self, result, code, out, err):
        self.assertEqual(result.code, code, result)
        self.assert_stream(result.out, out if isinstance(out, list) else [out], "standard output")
        self.assert_stream(result.err, err if isinstance(err, list) else [err], "standard error")

    def assert_listing(self, *names):
        """Nothing but these in the directory: no stray backup, no temporary file."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def assert_file_read_twice(self, name, content):
        """A file, or the backup of a file, that two runs read: under wine
        the first moves the access time, which the second then keeps."""
        self.assert_untouched(name, content)

    def make_all(self, files):
        for name, content in files.items():
            self.make_fresh(name, content)


SAMPLE = SIGNATURE + b"icon.mbm and logo.mbm"
EDITED = SIGNATURE + b"icon.png and logo.png"


class grammar(Many):
    def test_wrong_forms_print_the_usage_and_open_nothing(self):
        self.make("a.dat", SAMPLE)
        cases = [
            ["--find", ".mbm", "--replace", ".png"],
            ["--find", ".mbm", "--replace", ".png", "--"],
            ["--dry-run", "--hex", "--find", "41", "--replace", "42"],
            ["--find", ".mbm", "a.dat", "a.dat"],
            ["--find", "41", "--hex", "--dry-run", "--replace"],
            ["--find", ".mbm", "--find", ".mbn", "--replace", ".png", "a.dat"],
            ["--find", ".mbm", "--replace", ".png", "--replace", ".pnh", "a.dat"],
            ["--hex", "--hex", "--find", "2e", "--replace", "2f", "a.dat"],
            ["--dry-run", "--find", ".mbm", "--dry-run", "--replace", ".png", "a.dat"],
            ["--find", ".mbm", "--replace", ".png", "--verbose", "a.dat", "missing.dat"],
            ["--find", ".mbm", "--replace", ".png", "--find=.mbm", "a.dat"],
        ]
        for arguments in cases:
            with self.subTest(arguments=arguments):
                result = self.run_program(*arguments, stdin=b"yes\nyes\n")
                self.assertEqual((result.code, result.out), (64, b""), result)
                self.assertIn(text(FORM), result.err)
                self.assertNotIn(b"failed", result.err)
                self.assert_untouched("a.dat", SAMPLE)
                self.assert_listing("a.dat")

    def test_strings_that_cannot_be_used_are_refused_once_before_any_file(self):
        self.make("a.dat", SAMPLE)
        cases = [
            (["--find", ".mbm", "--replace", ".pn"], text(
                f"\n{NAME}: fatal error: strings must be the same length\n"
                "   find is  4 bytes: '.mbm'\nreplace is  3 bytes: '.pn'\n\n")),
            (["--hex", "--find", "41 42 43", "--replace", "41 42"], text(
                f"\n{NAME}: fatal error: strings must be the same length\n"
                "   find is  3 bytes: '41 42 43'\nreplace is  2 bytes: '41 42'\n\n")),
            (["--find", "ff 2", "--hex", "--replace", "ff 00"],
             error("FIND 'ff 2' is not hexadecimal byte pairs: odd number of digits")),
            (["--replace", "4g", "--find", "41", "--hex", "--dry-run"],
             error("REPLACE '4g' is not hexadecimal: bad digit at byte 2")),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                result = self.run_program(*options, "a.dat", "missing.dat", "a.dat")
                self.assert_outcome(result, 64, err=message)
                self.assert_untouched("a.dat", SAMPLE)
                self.assert_listing("a.dat")

    def test_options_in_any_order_and_files_that_look_like_options(self):
        files = {"a.dat": SAMPLE, "--hex": SAMPLE, "-x.dat": SAMPLE, "--dry-run": SAMPLE, "-ab.dat": SIGNATURE + b"--ab"}
        edit = ".mbm", ".png"
        hex_edit = "2e6d626d", "2e 70 6e 67"
        cases = [
            # (arguments, the files in order, find and replace as reported)
            (["--find", ".mbm", "--replace", ".png", "a.dat"], ["a.dat"], edit),
            (["--replace", ".png", "--find", ".mbm", "a.dat", "--hex"], ["a.dat", "--hex"], edit),
            (["--hex", "--replace", "2e 70 6e 67", "--find", "2e6d626d", "a.dat"], ["a.dat"], hex_edit),
            (["--find", "2e6d626d", "--hex", "--replace", "2e 70 6e 67", "--", "-x.dat"], ["-x.dat"], hex_edit),
            (["--find", ".mbm", "--replace", ".png", "--", "--hex", "-x.dat"], ["--hex", "-x.dat"], edit),
            # After the first file, an option's name is a file: not a dry run.
            (["--find", ".mbm", "--replace", ".png", "a.dat", "--dry-run"], ["a.dat", "--dry-run"], edit),
            # A string given to --find or --replace is taken whatever it looks like.
            (["--find", "--ab", "--replace", "--cd", "--", "-ab.dat"], ["-ab.dat"], ("--ab", "--cd")),
        ]
        for arguments, names, (find, replace) in cases:
            with self.subTest(arguments=arguments):
                self.make_all(files)
                result = self.run_program(*arguments)
                counts = {name: 1 if name == "-ab.dat" else 2 for name in names}
                total = sum(counts.values())
                self.assert_run(result, 0, b"".join(report(name, 0xFF2A0100, counts[name], find, replace)
                                                    for name in names) + summary(
                    f"{len(names)} files: {len(names)} edited ({total} occurrences), "
                    "0 with nothing to change, 0 declined, 0 failed"), b"")
                for name, content in files.items():
                    if name in names:
                        self.assert_file(name, SIGNATURE + b"--cd" if name == "-ab.dat" else EDITED)
                        self.assert_file(name + ".bak", content)
                    else:
                        self.assert_untouched(name, content)
                        self.assert_absent(name + ".bak")

    def test_help_shows_the_form(self):
        result = self.run_program("--help")
        self.assertEqual((result.code, result.err), (0, b""))
        self.assertIn(text(f"{NAME} {FORM}\n"), result.out)

    def test_a_glob_of_three_names_is_three_files_only_with_the_options(self):
        names = ["x.rsc", "y.rsc", "z.rsc"]
        contents = {name: SIGNATURE + f"{name} refers to y.rsc.mbm".encode() for name in names}
        self.make_all(contents)
        result = self.run_program("--find", ".mbm", "--replace", ".png", *names)
        self.assert_outcome(result, 0, b"".join(report(name, 0xFF2A0100, 1) for name in names) + summary(
            "3 files: 3 edited (3 occurrences), 0 with nothing to change, 0 declined, 0 failed"))
        for name in names:
            self.assert_file(name, contents[name].replace(b".mbm", b".png"))
            self.assert_file(name + ".bak", contents[name])
        # The same three names alone are still a file, FIND and REPLACE.
        self.make_all(contents)
        result = self.run_program(*names)
        self.assert_outcome(result, 0, report("x.rsc", 0xFF2A0100, 1, "y.rsc", "z.rsc"))
        self.assert_file("x.rsc", contents["x.rsc"].replace(b"y.rsc", b"z.rsc"))
        for name in ("y.rsc", "z.rsc"):
            self.assert_untouched(name, contents[name])
            self.assert_absent(name + ".bak")

    def test_fewer_than_four_arguments_keep_their_meaning_with_find(self):
        cases = [
            # (arguments, stdout of the one-file run on the file named --find, its edit)
            (["--find"], report("--find", 0xFF2A0100, 2), EDITED),
            (["--dry-run", "--find"], dry_report("--find", 0xFF2A0100, 2), SAMPLE),
            (["--find", "icon", "ICON"], report("--find", 0xFF2A0100, 1, "icon", "ICON"),
             SIGNATURE + b"ICON.mbm and logo.mbm"),
        ]
        for arguments, out, content in cases:
            with self.subTest(arguments=arguments):
                self.make_fresh("--find", SAMPLE)
                result = self.run_program(*arguments)
                self.assert_outcome(result, 0, out)
                if content == SAMPLE:
                    self.assert_untouched("--find", content)
                else:
                    self.assert_file("--find", content)


class Folder(Many):
    """A folder of every kind of file a run meets. Each case names the
    files in order with what becomes of each, the answers on standard
    input, and the summary and exit code that follow."""

    FILES = {
        # name: (content, signature, occurrences, earlier backup)
        "edited.dat": (SIGNATURE + b"a.mbm b.mbm c.mbm", 0xFF2A0100, 3, False),
        "plain.dat": (SIGNATURE + b"nothing to change", 0xFF2A0100, 0, False),
        "foreign-1.dat": (b"MZ\x90\x00 x.mbm", 0x4D5A9000, 1, False),
        "foreign-2.dat": (b"\x12\x34\x56\x78 y.mbm z.mbm", 0x12345678, 2, False),
        "kept.dat": (SIGNATURE + b"k.mbm", 0xFF2A0100, 1, True),
        # With an earlier backup and a mismatched signature, but nothing to
        # change: asks nothing, so takes no answer from the next file.
        "quiet.dat": (b"\x00\x00\x00\x00 k.mbn", 0x00000000, 0, True),
    }
    LOCKED = "locked/u.dat"
    LOCKED_CONTENT = SIGNATURE + b"u.mbm"

    def setUp(self):
        super().setUp()
        self.locked_cause, self.no_lock = None, None  # made once, on first use

    def lock(self):
        """locked/u.dat, which cannot be written, and the cause a run is told;
        None and the reason where it cannot be made here."""
        os.mkdir(self.path("locked"))
        self.make(self.LOCKED, self.LOCKED_CONTENT)
        path = self.path(self.LOCKED)
        if os.geteuid() != 0:
            os.chmod(path, 0o444)
            return "Permission denied", None
        if succeeds("chattr", "+i", path):
            self.addCleanup(succeeds, "chattr", "-i", path)
            return "Operation not permitted", None
        folder = self.path("locked")
        if succeeds("mount", "--bind", folder, folder):
            self.addCleanup(succeeds, "umount", folder)
            if succeeds("mount", "-o", "remount,ro,bind", folder):
                return "Read-only file system", None
        return None, "root writes any file, and neither chattr +i nor a read-only bind mount works here"

    def prepare(self, names):
        for name, (content, _, _, earlier) in self.FILES.items():
            self.make_fresh(name, content)
            if earlier:
                self.make(name + ".bak", OLDER, OLDER_TIMES)
        if self.LOCKED in names:
            if self.locked_cause is None and self.no_lock is None:
                self.locked_cause, self.no_lock = self.lock()
            if self.locked_cause is None:
                self.skipTest(self.no_lock)

    def expected(self, name, outcome):
        """What a one-file run of name prints when it ends as outcome: its
        standard output and its standard error."""
        if name == "missing.dat":
            return b"", failed("open missing.dat for read failed", "No such file or directory")
        if name == self.LOCKED:
            return b"", failed(f"open {self.LOCKED} for write failed", self.locked_cause)
        content, signature, count, earlier = self.FILES[name]
        if outcome == "unchanged":
            return report(name, signature, 0), b""
        mismatched = signature != 0xFF2A0100
        if outcome == "declined":
            return b"", declined_signature(name, signature) if mismatched else declined_backup(name)
        questions = signature_question(name, signature) if mismatched else b""
        if earlier:
            questions += backup_question(name + ".bak")
        return report(name, signature, count), questions

    def assert_files(self, outcomes, *others, read_twice=()):
        """Every file and backup as outcomes left them; the files in
        read_twice were read by two runs."""
        for name, (content, _, _, earlier) in self.FILES.items():
            if outcomes.get(name) == "edited":
                if name in read_twice:
                    self.assert_file_read_twice(name, content.replace(b".mbm", b".png"))
                    self.assert_file_read_twice(name + ".bak", content)
                else:
                    self.assert_file(name, content.replace(b".mbm", b".png"))
                    self.assert_file(name + ".bak", content)
            else:
                self.assert_untouched(name, content)
                if earlier:
                    self.assert_file(name + ".bak", OLDER, OLDER_TIMES)
                else:
                    self.assert_absent(name + ".bak")
        expected = list(self.FILES) + [name + ".bak" for name, (_, _, _, earlier) in self.FILES.items()
                                       if earlier or outcomes.get(name) == "edited"]
        if os.path.isdir(self.path("locked")):
            expected.append("locked")
        if self.locked_cause is not None:
            self.assertEqual(os.listdir(self.path("locked")), ["u.dat"])
            self.assertEqual(read_quietly(self.path(self.LOCKED)), self.LOCKED_CONTENT)
            status = os.stat(self.path(self.LOCKED))
            times = (int(status.st_atime), int(status.st_mtime))
            # Under wine a read moves the access time, as for any file.
            kept = slice(1 if WINDOWS else 0, 2)
            self.assertEqual(times[kept], OLD_TIMES[kept], f"times of {self.LOCKED}")
        self.assert_listing(*expected, *others)

    def test_each_file_is_a_run_of_its_own_and_the_summary_tells_them_apart(self):
        cases = [
            ("all edited or unchanged", [("edited.dat", "edited"), ("plain.dat", "unchanged"),
                                         ("foreign-2.dat", "edited"), ("quiet.dat", "unchanged")],
             b"yes\n", 0, ["4 files: 2 edited (5 occurrences), 2 with nothing to change, 0 declined, 0 failed"]),
            ("declined: answered no, then at the end of input",
             [("foreign-1.dat", "declined"), ("edited.dat", "edited"), ("quiet.dat", "unchanged"),
              ("kept.dat", "declined"), ("plain.dat", "unchanged")],
             b"no\n", 7, ["5 files: 1 edited (3 occurrences), 2 with nothing to change, 2 declined, 0 failed",
                          "declined foreign-1.dat", "declined kept.dat"]),
            ("answers taken in turn by the files that ask",
             [("foreign-1.dat", "declined"), ("quiet.dat", "unchanged"), ("foreign-2.dat", "edited"),
              ("kept.dat", "edited"), ("edited.dat", "edited")],
             b"no\nyes\nyes\n", 7,
             ["5 files: 3 edited (6 occurrences), 1 with nothing to change, 1 declined, 0 failed",
              "declined foreign-1.dat"]),
            ("one missing", [("missing.dat", "failed"), ("edited.dat", "edited")], b"", 8,
             ["2 files: 1 edited (3 occurrences), 0 with nothing to change, 0 declined, 1 failed",
              "failed missing.dat (exit 1)"]),
            ("the whole mix", [("edited.dat", "edited"), ("plain.dat", "unchanged"), ("foreign-1.dat", "declined"),
                               ("missing.dat", "failed"), ("foreign-2.dat", "edited"), (self.LOCKED, "failed"),
                               ("kept.dat", "edited")],
             b"no\nyes\nyes\n", 8,
             ["7 files: 3 edited (6 occurrences), 1 with nothing to change, 1 declined, 2 failed",
              "declined foreign-1.dat", "failed missing.dat (exit 1)", f"failed {self.LOCKED} (exit 7)"]),
            # A file that cannot be written ends as a one-file run would, with
            # 7, yet it failed: a script must not take it for a decline.
            ("unwritable beside a decline", [("foreign-1.dat", "declined"), (self.LOCKED, "failed")], b"no\n", 8,
             ["2 files: 0 edited (0 occurrences), 0 with nothing to change, 1 declined, 1 failed",
              "declined foreign-1.dat", f"failed {self.LOCKED} (exit 7)"]),
        ]
        for what, outcomes, answers, code, lines in cases:
            with self.subTest(what):
                names = [name for name, _ in outcomes]
                self.prepare(names)
                result = self.run_program("--find", ".mbm", "--replace", ".png", *names, stdin=answers)
                pieces = [self.expected(name, outcome) for name, outcome in outcomes]
                self.assert_run(result, code, [out for out, _ in pieces] + [summary(*lines)],
                                [err for _, err in pieces])
                self.assert_files(dict(outcomes))

    def test_a_dry_run_asks_nothing_writes_nothing_and_lists_the_failed(self):
        cases = [
            (["edited.dat", "plain.dat", "foreign-1.dat", "kept.dat", "quiet.dat"], 0,
             ["5 files: 3 to edit (5 occurrences), 2 with nothing to change, 0 failed"]),
            (["foreign-2.dat", "missing.dat", "edited.dat", "missing.dat"], 8,
             ["4 files: 2 to edit (5 occurrences), 0 with nothing to change, 2 failed",
              "failed missing.dat (exit 1)", "failed missing.dat (exit 1)"]),
        ]
        for names, code, lines in cases:
            with self.subTest(names=names):
                self.prepare(names)
                result = self.run_program("--dry-run", "--find", ".mbm", "--replace", ".png", *names,
                                          stdin=b"yes\nyes\nyes\n")
                out, err = [], []
                for name in names:
                    if name == "missing.dat":
                        err.append(self.expected(name, "failed")[1])
                    else:
                        content, signature, count, earlier = self.FILES[name]
                        out.append(dry_report(name, signature, count, backup_exists=earlier))
                self.assert_run(result, code, out + [summary(*lines)], err)
                self.assert_files({})

    def test_a_file_named_twice_is_run_twice(self):
        cases = [
            # The second run finds the first one's edit: nothing to change,
            # and the backup keeps the original.
            ("edited.dat", b"", 0, [("edited.dat", "edited"), ("edited.dat", "unchanged")],
             ["2 files: 1 edited (3 occurrences), 1 with nothing to change, 0 declined, 0 failed"]),
            # A decline is not remembered: the second run asks again.
            ("foreign-1.dat", b"no\nyes\n", 7, [("foreign-1.dat", "declined"), ("foreign-1.dat", "edited")],
             ["2 files: 1 edited (1 occurrences), 0 with nothing to change, 1 declined, 0 failed",
              "declined foreign-1.dat"]),
        ]
        for name, answers, code, runs, lines in cases:
            with self.subTest(name=name):
                self.prepare([name])
                result = self.run_program("--find", ".mbm", "--replace", ".png", name, name, stdin=answers)
                pieces = [self.expected(each, outcome) for each, outcome in runs]
                self.assert_run(result, code, [out for out, _ in pieces] + [summary(*lines)],
                                [err for _, err in pieces])
                self.assert_files({name: "edited"}, read_twice=[name])

    def test_hex_strings_apply_to_every_file(self):
        utf16 = ".mbm".encode("utf-16-le")
        files = {"wide.dat": SIGNATURE + b"i\0c\0o\0n\0" + utf16 + b"\0\0" + utf16, "narrow.dat": SAMPLE,
                 "zero.dat": SIGNATURE + b"\0.mbm\0"}
        self.make_all(files)
        find, replace = utf16.hex(" "), ".png".encode("utf-16-le").hex(" ")
        result = self.run_program("--hex", "--find", find, "--replace", replace, *files)
        self.assert_outcome(result, 0, report("wide.dat", 0xFF2A0100, 2, find, replace)
                            + report("narrow.dat", 0xFF2A0100, 0, find, replace)
                            + report("zero.dat", 0xFF2A0100, 0, find, replace) + summary(
            "3 files: 1 edited (2 occurrences), 2 with nothing to change, 0 declined, 0 failed"))
        self.assert_file("wide.dat", files["wide.dat"].replace(utf16, ".png".encode("utf-16-le")))
        self.assert_file("wide.dat.bak", files["wide.dat"])
        for name in ("narrow.dat", "zero.dat"):
            self.assert_untouched(name, files[name])
        self.assert_listing(*files, "wide.dat.bak")
        # Bytes that no command line carries as text: NUL and the signature.
        result = self.run_program("--hex", "--replace", "00 FF 2A 01 00", "--find", "00 2e 6d 62 6d", "zero.dat")
        self.assert_outcome(result, 0, report("zero.dat", 0xFF2A0100, 1, "00 2e 6d 62 6d", "00 FF 2A 01 00")
                            + summary("1 files: 1 edited (1 occurrences), 0 with nothing to change, 0 declined, "
                                      "0 failed"))
        self.assert_file_read_twice("zero.dat", SIGNATURE + b"\0\xff\x2a\x01\x00\0")
        self.assert_file_read_twice("zero.dat.bak", files["zero.dat"])

    def test_a_failed_write_is_failed_with_its_own_code_and_the_next_file_still_runs(self):
        # The file size limit (which wine's writes meet too) makes every
        # write past it fail as on a full disk: the big file's backup cannot
        # be written, the small ones can.
        big = SIGNATURE + bytes(range(256)).replace(b".", b",") * 2800 + b".mbm"
        self.make("big.dat", big)
        self.prepare(["edited.dat"])
        result = self.run_program("--find", ".mbm", "--replace", ".png", "edited.dat", "big.dat", "foreign-2.dat",
                                  stdin=b"yes\n", file_size_limit=300 * 1024)
        self.assert_run(result, 8, [report("edited.dat", 0xFF2A0100, 3), report("foreign-2.dat", 0x12345678, 2),
                                    summary("3 files: 2 edited (5 occurrences), 0 with nothing to change, "
                                            "0 declined, 1 failed", "failed big.dat (exit 254)")],
                        [failed("error writing big.dat.bak (disk full?)", "File too large"),
                         signature_question("foreign-2.dat", 0x12345678)])
        self.assert_untouched("big.dat", big)
        self.assert_files({"edited.dat": "edited", "foreign-2.dat": "edited"}, "big.dat")


class thousands(Many):
    # Where files cost memory, not disk syncs: the test is about the count.
    scratch_parent = BIG_SCRATCH
    # More files than a process may hold open at once (the limit is lowered
    # to this where it is higher), so that one descriptor kept per file
    # fails the run. Under valgrind every file costs milliseconds: just past
    # the limit there.
    DESCRIPTORS = 1024
    COUNT = 1100 if VALGRIND else 3000

    def test_thousands_of_files_in_one_command(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft == resource.RLIM_INFINITY or soft > self.DESCRIPTORS:
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.DESCRIPTORS, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # Short names: a Windows command line holds 32767 characters.
        names = [str(number) for number in range(self.COUNT)]
        contents = {}
        for number, name in enumerate(names):
            # Every seventh file has something to change, one more each time
            # up to three, so that a count carried over shows.
            count = (number // 7) % 3 + 1 if number % 7 == 0 else 0
            contents[name] = SIGNATURE + b"%d" % number + b" x.mbm" * count
            self.make(name, contents[name])
        counts = {name: contents[name].count(b".mbm") for name in names}
        edited = sum(1 for count in counts.values() if count)
        result = self.run_program("--find", ".mbm", "--replace", ".png", *names, timeout=600)
        self.assertEqual((result.code, result.err), (0, b""), result.err)
        expected = b"".join(report(name, 0xFF2A0100, counts[name]) for name in names) + summary(
            f"{self.COUNT} files: {edited} edited ({sum(counts.values())} occurrences), "
            f"{self.COUNT - edited} with nothing to change, 0 declined, 0 failed")
        if result.out != expected:
            # Where they part, rather than a diff of thousands of lines.
            at = next((index for index, (a, b) in enumerate(zip(result.out, expected)) if a != b),
                      min(len(result.out), len(expected)))
            self.fail(f"standard output differs from byte {at}: {result.out[max(at - 300, 0):at + 300]!r} "
                      f"where {expected[max(at - 300, 0):at + 300]!r} was expected")
        for name in names:
            if counts[name]:
                self.assert_file(name, contents[name].replace(b".mbm", b".png"))
                self.assert_file(name + ".bak", contents[name])
            else:
                self.assert_untouched(name, contents[name])
        self.assert_listing(*names, *(name + ".bak" for name in names if counts[name]))


if __name__ == "__main__":
    unittest.main()
