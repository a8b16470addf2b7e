"""Command line, the file-name prompt, refusals and the report."""
import os
import unittest

from harness import (EMULATOR, NAME, OLD_TIMES, SIGNATURE, WINDOWS, Case, error, failure, linux_only, report,
                     text)

USAGE = "\nusage: {} filename [find] [replace]\nnote:  find and replace are optional\n\n"
SAMPLE = SIGNATURE + b"icon.mbm and logo.mbm"
EDITED = SIGNATURE + b"icon.png and logo.png"


class command_line(Case):
    def test_one_argument_replaces_the_defaults(self):
        self.make("a.dat", SAMPLE)
        result = self.run_program("a.dat")
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 2))
        self.assert_file("a.dat", EDITED)
        self.assert_file("a.dat.bak", SAMPLE)

    def test_three_arguments_name_the_strings(self):
        self.make("a.dat", SAMPLE)
        result = self.run_program("a.dat", "logo", "LOGO")
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 1, "logo", "LOGO"))
        self.assert_file("a.dat", SIGNATURE + b"icon.mbm and LOGO.mbm")

    def test_wrong_argument_count_prints_usage_and_touches_nothing(self):
        self.make("a.dat", SAMPLE)
        for arguments in (["a.dat", ".mbm"], ["a.dat", ".mbm", ".png", "extra"]):
            with self.subTest(arguments=arguments):
                result = self.run_program(*arguments)
                self.assert_outcome(result, 64, err=text(USAGE.format(NAME)))
                self.assert_file("a.dat", SAMPLE)
                self.assert_absent("a.dat.bak")

    def test_unequal_lengths_are_refused_before_the_file_is_opened(self):
        result = self.run_program("missing.dat", "abc", "abcd")
        self.assert_outcome(result, 64, err=text(
            f"\n{NAME}: fatal error: strings must be the same length\n"
            "   find is  3 bytes: 'abc'\nreplace is  4 bytes: 'abcd'\n\n"))
        self.assert_absent("missing.dat.bak")

    def test_report_counts_with_and_without_plural(self):
        for content, count in ((SIGNATURE, 0), (SIGNATURE + b".mbm", 1), (SAMPLE, 2)):
            with self.subTest(count=count):
                self.make_fresh("a.dat", content)
                result = self.run_program("a.dat")
                self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, count))
                self.assert_kept("a.dat", content, count)


class program_name(Case):
    @unittest.skipIf(WINDOWS, "argument 0 is chosen by the Windows loader")
    def test_name_is_what_follows_the_last_separator(self):
        cases = [("/usr/local/bin/bytepatch", "bytepatch"), ("C:\\tools\\bytepatch.exe", "bytepatch.exe"),
                 ("bytepatch", "bytepatch"), ("tools/", ""), ("a\\b/c", "c")]
        for argv0, shown in cases:
            with self.subTest(argv0=argv0):
                result = self.run_program("one", "two", argv0=argv0)
                self.assert_outcome(result, 64, err=text(USAGE.format(shown)))


class file_name_prompt(Case):
    PROMPT = text("\nFilename: ")

    def test_typed_name_loses_trailing_white_space(self):
        self.make("a.dat", SAMPLE)
        for typed in (b"a.dat\n", b"a.dat \t\r\n", b"a.dat"):
            with self.subTest(typed=typed):
                self.make_fresh("a.dat", SAMPLE)
                result = self.run_program(stdin=typed)
                self.assert_outcome(result, 0, self.PROMPT + report("a.dat", 0xFF2A0100, 2))
                self.assert_file("a.dat", EDITED)

    def test_no_name_ends_the_run(self):
        for typed in (b"\n", b"   \t\n", b""):
            with self.subTest(typed=typed):
                result = self.run_program(stdin=typed)
                self.assert_outcome(result, 64, self.PROMPT, text(f"{NAME}: no filename given, exiting\n\n"))

    def test_leading_space_is_part_of_the_name(self):
        self.make("a.dat", SAMPLE)
        result = self.run_program(stdin=b" a.dat\n")
        self.assert_outcome(result, 1, self.PROMPT, failure("open  a.dat for read failed", "No such file or directory"))
        self.assert_untouched("a.dat", SAMPLE)

    def test_prompt_line_longer_than_a_buffer_is_refused(self):
        result = self.run_program(stdin=b"x" * 10000 + b"\n")
        self.assertEqual(result.code, 64, result)
        self.assertEqual(result.out, self.PROMPT)
        self.assertIn(b"file name is longer than 8187 bytes", result.err)
        self.assertEqual(sorted(os.listdir(self.dir)), [])


class argument_limits(Case):
    def test_arguments_of_8191_bytes_work_and_8192_are_refused(self):
        content = SIGNATURE + b"<" + b"f" * 8191 + b">"
        self.make("a.dat", content)
        result = self.run_program("a.dat", "f" * 8191, "r" * 8191)
        self.assertEqual(result.code, 0, result)
        self.assert_file("a.dat", SIGNATURE + b"<" + b"r" * 8191 + b">")
        for position in (1, 2, 3):
            with self.subTest(argument=position):
                arguments = ["a.dat", "f" * 8191, "r" * 8191]
                arguments[position - 1] = "x" * 8192
                result = self.run_program(*arguments)
                self.assert_outcome(result, 64, err=error(
                    f"argument {position} is longer than 8191 bytes, exiting"))
                self.assert_file("a.dat", SIGNATURE + b"<" + b"r" * 8191 + b">")

    def test_target_path_needs_room_for_the_backup_suffix(self):
        # 8187 bytes still fit with ".bak"; the system then decides (such a
        # path is longer than it allows). One byte more is refused outright.
        result = self.run_program("d/" * 4093 + "f")
        self.assert_outcome(result, 1, err=failure(f"open {'d/' * 4093 + 'f'} for read failed", "File name too long",
                                                        "Path not found"))
        result = self.run_program("d/" * 4093 + "ff")
        self.assert_outcome(result, 64, err=error(
            "file name is longer than 8187 bytes, no room for the backup name, exiting"))


if __name__ == "__main__":
    unittest.main()
