"""The option forms: --hex, --dry-run, --help and --version, and the forms
of 0, 1 and 3 arguments that keep their meaning whatever they look like."""
import os

from harness import NAME, OLD_TIMES, SIGNATURE, WINDOWS, Case, error, failure, linux_only, report, text

SAMPLE = SIGNATURE + b"icon.mbm and logo.mbm"
EDITED = SIGNATURE + b"icon.png and logo.png"


def dry_report(path, signature, count, find=".mbm", replace=".png", backup_exists=False):
    match = signature == 0xFF2A0100
    return text(
        f"\n{NAME}: Dry run:\n"
        + "-" * 56 + "\n"
        f"Checked the signature of {path} ({'' if match else 'mis'}match) 0x{signature:08X}"
        f"{'' if match else ', a real run asks first'}\n"
        + (f"Found no occurrence of '{find}' in file {path}\n" if count == 0 else
           f"Would back up the original file {path} to {path}.bak"
        f"{', which exists: a real run asks first' if backup_exists else ''}\n"
        f"Would change {count} occurrence{'' if count == 1 else 's'} of '{find}' to '{replace}' in file {path}\n")
        + "Nothing was written\n\n")


class hex_patterns(Case):
    def test_any_byte_is_patched_nul_and_utf16_included(self):
        utf16 = "name.mbm".encode("utf-16-le")
        cases = [
            # (content, find, replace, count, edited)
            (SIGNATURE + b"ab\0\0cd\0\0", "00 00", "ff FF", 2, SIGNATURE + b"ab\xff\xffcd\xff\xff"),
            (SIGNATURE + b"\0name\0", "00 6e 61 6d 65 00", "00 4E 41 4D 45 00", 1, SIGNATURE + b"\0NAME\0"),
            (SIGNATURE + utf16 + b"\0\0" + utf16, ".mbm".encode("utf-16-le").hex(" "),
             ".png".encode("utf-16-le").hex(" "), 2,
             SIGNATURE + "name.png".encode("utf-16-le") + b"\0\0" + "name.png".encode("utf-16-le")),
            (b"\xff\x2a\x01\x00\x01", "ff2a0100", "FF2A0101", 1, b"\xff\x2a\x01\x01\x01"),
        ]
        for content, find, replace, count, edited in cases:
            with self.subTest(find=find):
                self.make_fresh("a.dat", content)
                result = self.run_program("--hex", "a.dat", find, replace)
                self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, count, find, replace))
                self.assert_file("a.dat", edited)
                self.assert_file("a.dat.bak", content)

    def test_bad_hex_is_refused_before_any_file_is_opened(self):
        cases = [
            ("ff 2", "ff 00", "FIND 'ff 2' is not hexadecimal byte pairs: odd number of digits"),
            ("ff 00", "f f", "REPLACE 'f f' is not hexadecimal byte pairs: space inside a pair at byte 2"),
            ("0x41", "0042", "FIND '0x41' is not hexadecimal: bad digit at byte 2"),
            ("41", "4g", "REPLACE '4g' is not hexadecimal: bad digit at byte 2"),
        ]
        self.make("a.dat", SAMPLE)
        for find, replace, message in cases:
            with self.subTest(find=find, replace=replace):
                result = self.run_program("--hex", "a.dat", find, replace)
                self.assert_outcome(result, 64, err=error(message))
                self.assert_untouched("a.dat", SAMPLE)
                self.assert_absent("a.dat.bak")

    def test_lengths_are_compared_in_bytes(self):
        result = self.run_program("--hex", "missing.dat", "41 42 43", "41 42")
        self.assert_outcome(result, 64, err=text(
            f"\n{NAME}: fatal error: strings must be the same length\n"
            "   find is  3 bytes: '41 42 43'\nreplace is  2 bytes: '41 42'\n\n"))


class dry_run(Case):
    def assert_nothing_written(self, names):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def test_a_dry_run_counts_what_the_real_run_then_changes(self):
        content = SIGNATURE + b".mbm" * 5 + b"x.mbm"
        cases = [
            # (arguments of the dry run, of the real run, count, find, replace)
            (["--dry-run", "a.dat"], ["a.dat"], 6, ".mbm", ".png"),
            (["--dry-run", "a.dat", "mbm.", "MBM!"], ["a.dat", "mbm.", "MBM!"], 4, "mbm.", "MBM!"),
            (["--dry-run", "--hex", "a.dat", "2e6d", "2e4d"], ["--hex", "a.dat", "2e6d", "2e4d"], 6, "2e6d", "2e4d"),
            (["--hex", "--dry-run", "a.dat", "6d 6d", "4d 4d"], ["--hex", "a.dat", "6d 6d", "4d 4d"], 0, "6d 6d",
             "4d 4d"),
        ]
        for dry, real, count, find, replace in cases:
            with self.subTest(dry=dry):
                self.make_fresh("a.dat", content)
                result = self.run_program(*dry)
                self.assert_outcome(result, 0, dry_report("a.dat", 0xFF2A0100, count, find, replace))
                self.assert_untouched("a.dat", content)
                self.assert_nothing_written(["a.dat"])
                result = self.run_program(*real)
                self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, count, find, replace))

    def test_a_dry_run_asks_nothing_and_tells_what_a_real_run_would_ask(self):
        self.make("a.dat", b"MZ\x90\x00 .mbm")
        self.make("a.dat.bak", b"an earlier backup", (1000, 2000))
        result = self.run_program("--dry-run", "a.dat", stdin=b"")
        self.assert_outcome(result, 0, dry_report("a.dat", 0x4D5A9000, 1, backup_exists=True))
        self.assert_untouched("a.dat", b"MZ\x90\x00 .mbm")
        self.assert_file("a.dat.bak", b"an earlier backup", (1000, 2000))

    def test_a_failing_check_ends_the_dry_run_with_its_usual_code(self):
        result = self.run_program("--dry-run", "missing.dat")
        self.assert_outcome(result, 1, err=failure("open missing.dat for read failed", "No such file or directory"))
        self.assert_nothing_written([])

    @linux_only
    def test_a_dry_run_refuses_a_backup_name_that_is_the_file_itself(self):
        self.make("a.dat", SAMPLE)
        os.symlink("a.dat", self.path("a.dat.bak"))
        result = self.run_program("--dry-run", "a.dat")
        self.assert_outcome(result, 6, err=error("backup a.dat.bak is the file a.dat itself, exiting"))

    @linux_only
    def test_a_dry_run_finds_a_file_that_cannot_be_written(self):
        if os.geteuid() == 0:
            self.skipTest("root may write any file")
        self.make("a.dat", SAMPLE)
        os.chmod(self.path("a.dat"), 0o444)
        result = self.run_program("--dry-run", "a.dat")
        self.assert_outcome(result, 7, err=failure("open a.dat for write failed", "Permission denied"))


class help_and_version(Case):
    def test_help_and_version_print_when_no_such_file_exists(self):
        result = self.run_program("--help")
        self.assertEqual((result.code, result.err), (0, b""))
        self.assertTrue(result.out.startswith(text(f"usage: {NAME} [FILE [FIND REPLACE]]\n")), result.out)
        for form in ("--hex FILE FIND REPLACE", "--dry-run FILE [FIND REPLACE]",
                     "--dry-run --hex FILE FIND REPLACE"):
            self.assertIn(text(f"{NAME} {form}\n"), result.out)
        result = self.run_program("--version")
        self.assertEqual((result.code, result.err), (0, b""))
        self.assertRegex(result.out, b"^" + text(NAME + " ") + rb"[0-9]+\.[0-9]+\.[0-9]+\r?\n$")
        self.assert_nothing_written_here()

    def assert_nothing_written_here(self):
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_file_named_like_an_option_is_edited(self):
        for name in ("--help", "--version"):
            with self.subTest(name=name):
                self.make(name, SAMPLE)
                result = self.run_program(name)
                self.assert_outcome(result, 0, report(name, 0xFF2A0100, 2))
                self.assert_file(name, EDITED)
                self.assert_file(name + ".bak", SAMPLE)

    def test_the_forms_of_zero_one_and_three_arguments_keep_their_meaning(self):
        usage = text(f"\nusage: {NAME} filename [find] [replace]\nnote:  find and replace are optional\n\n")
        cases = [
            # (arguments, typed, exit code, stdout, stderr)
            (["--dry-run", "ab", "cd"], b"", 1, b"", failure("open --dry-run for read failed", "No such file or directory")),
            (["--hex", "41", "42"], b"", 1, b"", failure("open --hex for read failed", "No such file or directory")),
            ([], b"--help\n", 1, text("\nFilename: "), failure("open --help for read failed", "No such file or directory")),
            (["--hex", "a.dat"], b"", 64, b"", usage),
            (["--hex", "--hex", "a.dat", "41", "42"], b"", 64, b"", usage),
            (["a.dat", "--dry-run", "41", "42"], b"", 64, b"", usage),
            (["--dry-run", "--hex", "a.dat", "41", "42", "43"], b"", 64, b"", usage),
        ]
        for arguments, typed, code, out, err in cases:
            with self.subTest(arguments=arguments):
                result = self.run_program(*arguments, stdin=typed)
                self.assert_outcome(result, code, out, err)
                self.assert_nothing_written_here()
