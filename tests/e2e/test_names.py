"""Names beyond ASCII and beyond 260 characters, find and replace strings
beyond ASCII, a backup name that leads to the file itself, times to the
platform's precision, and questions that a script sees before the program
waits for the answer."""
import os
import selectors
import time
import unittest

from harness import (SIGNATURE, WINDOWS, Case, Result, backup_question, error, failure, report,
                     signature_question, text)

SAMPLE = SIGNATURE + b"a.mbm b.mbm"
EDITED = SIGNATURE + b"a.png b.png"
PROMPT = text("\nFilename: ")
KEPT = text("backup a.dat.bak will not be overwritten, exiting\n\n")


def shown(name):
    """A name as the program prints it to a pipe: its UTF-8 bytes, spelled
    as the harness spells bytes (latin-1 text)."""
    return name.encode("utf-8").decode("latin-1")


class names_beyond_ascii(Case):
    NAMES = ["Ωμέγα.dat", "数据.dat", "目录/Ωμέγα 数据.dat"]

    def test_a_name_given_or_typed_is_the_file_edited_and_the_name_printed(self):
        os.mkdir(self.path("目录"))
        for name in self.NAMES:
            for typed in (False, True):
                with self.subTest(name=name, typed=typed):
                    self.make_fresh(name, SAMPLE)
                    if typed:
                        # A pipe, not a console: the typed bytes are UTF-8.
                        result = self.run_program(stdin=name.encode("utf-8") + b"\n")
                        prompt = PROMPT
                    else:
                        result = self.run_program(name)
                        prompt = b""
                    self.assert_outcome(result, 0, prompt + report(shown(name), 0xFF2A0100, 2))
                    self.assert_file(name, EDITED)
                    self.assert_file(name + ".bak", SAMPLE)

    def test_messages_name_the_file_in_utf8(self):
        result = self.run_program("Ωμέγα-λείπει.dat")
        self.assert_outcome(result, 1, err=failure(f"open {shown('Ωμέγα-λείπει.dat')} for read failed", "No such file or directory"))
        self.make("数据.dat", SAMPLE)
        self.make("数据.dat.bak", b"older")
        result = self.run_program("数据.dat", stdin=b"no\n")
        backup = shown("数据.dat.bak")
        self.assert_outcome(result, 7, err=backup_question(backup) + text(
            f"backup {backup} will not be overwritten, exiting\n\n"))
        self.assert_untouched("数据.dat", SAMPLE)

    def test_find_and_replace_stand_for_the_bytes_they_always_did(self):
        # On Windows the bytes the C runtime's ANSI arguments had: code page
        # 1252 for wine's C.UTF-8 locale, best fit included (no Omega there,
        # so an O). Elsewhere the argument's own UTF-8 bytes.
        content = SIGNATURE + b"caf\xe9 caf\xc3\xa9 Omega \xce\xa9"
        cases = [
            ("é", "è", b"caf\xe8 caf\xc3\xa9 Omega \xce\xa9", b"caf\xe9 caf\xc3\xa8 Omega \xce\xa9"),
            ("Ω", "Ù", b"caf\xe9 caf\xc3\xa9 \xd9mega \xce\xa9", b"caf\xe9 caf\xc3\xa9 Omega \xc3\x99"),
        ]
        for find, replace, on_windows, elsewhere in cases:
            with self.subTest(find=find):
                self.make_fresh("a.dat", content)
                result = self.run_program("a.dat", find, replace)
                self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 1, shown(find), shown(replace)))
                self.assert_file("a.dat", SIGNATURE + (on_windows if WINDOWS else elsewhere))
                self.assert_file("a.dat.bak", content)


class long_paths(Case):
    def test_paths_of_more_than_260_characters(self):
        parts = ["d" * 60 + str(index) for index in range(5)]
        os.makedirs(self.path("/".join(parts)))
        relative = "/".join(parts) + "/a.dat"
        absolute = os.path.join(self.dir, relative)
        self.assertGreater(len(absolute), 260)
        # ".." as well: the long form turns off its clean-up, so the program
        # must do it before.
        winding = parts[0] + "/../" + relative
        if WINDOWS:
            # What a Windows user types; wine's drive Z: is the Unix root.
            drive = "Z:" + absolute.replace("/", "\\")
            cases = [(drive, False), (drive, True), (drive.replace("\\", "/"), False), (winding, False)]
        else:
            cases = [(absolute, False), (absolute, True), (winding, False)]
        for given, typed in cases:
            with self.subTest(given=given, typed=typed):
                self.make_fresh(relative, SAMPLE)
                if typed:
                    result = self.run_program(stdin=given.encode() + b"\n")
                else:
                    result = self.run_program(given)
                self.assert_outcome(result, 0, (PROMPT if typed else b"") + report(given, 0xFF2A0100, 2))
                self.assert_file(relative, EDITED)
                self.assert_file(relative + ".bak", SAMPLE)


class backup_name_that_is_the_file(Case):
    def test_a_link_to_the_file_itself_is_refused_before_any_question(self):
        links = [("hard link", os.link), ("symbolic link", lambda source, name: os.symlink("a.dat", name))]
        for what, link in links:
            with self.subTest(what):
                self.make_fresh("a.dat", SAMPLE)
                link(self.path("a.dat"), self.path("a.dat.bak"))
                result = self.run_program("a.dat", stdin=b"yes\n")
                self.assert_outcome(result, 6, err=error("backup a.dat.bak is the file a.dat itself, exiting"))
                self.assert_untouched("a.dat", SAMPLE)
                self.assertTrue(os.path.samefile(self.path("a.dat"), self.path("a.dat.bak")))

    def test_a_link_that_leads_nowhere_is_asked_about(self):
        # Not the file itself; but writing through it would put the backup
        # somewhere else, and it may be all that is left of an earlier one.
        self.make("a.dat", SAMPLE)
        os.symlink("nowhere", self.path("a.dat.bak"))
        result = self.run_program("a.dat", stdin=b"no\n")
        self.assert_outcome(result, 7, err=backup_question("a.dat.bak") + KEPT)
        self.assertEqual(os.readlink(self.path("a.dat.bak")), "nowhere")
        self.assert_absent("nowhere")


class times_to_the_precision_kept(Case):
    def test_both_files_end_with_the_original_times(self):
        # Windows keeps 100 ns steps, Linux every nanosecond.
        extra = 0 if WINDOWS else 37
        cases = [
            (1234567890_123456700, 1300000000_987654300),
            (-1000000000_000000100, -123_456789900),  # before 1970: the seconds round down
            (4102444800_000000100, 4133980799_999999900),  # past 2038
        ]
        for access, modification in cases:
            stamps = (access + extra, modification + extra)
            with self.subTest(stamps=stamps):
                self.make_fresh("a.dat", SAMPLE)
                os.utime(self.path("a.dat"), ns=stamps)
                result = self.run_program("a.dat")
                self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 2))
                for name, content in (("a.dat", EDITED), ("a.dat.bak", SAMPLE)):
                    status = os.stat(self.path(name))
                    self.assertEqual((status.st_atime_ns, status.st_mtime_ns), stamps, name)
                    self.assert_file(name, content, times=None)


class questions_reach_a_script(Case):
    def read_prompt(self, running, wanted, seconds=120):
        """Standard output up to the end of wanted; fails when that does not
        arrive while the program waits for its answer."""
        seen = b""
        deadline = time.monotonic() + seconds
        with selectors.DefaultSelector() as selector:
            selector.register(running.process.stdout, selectors.EVENT_READ)
            while not seen.endswith(wanted):
                left = deadline - time.monotonic()
                if left <= 0 or not selector.select(left):
                    self.fail(f"only {seen!r} on standard output while waiting for {wanted!r}")
                chunk = os.read(running.process.stdout.fileno(), 4096)
                self.assertTrue(chunk, f"standard output ended before {wanted!r}: {seen!r}")
                seen += chunk
        return seen

    def test_each_question_arrives_before_its_answer_is_awaited(self):
        mismatched = b"\x12\x34\x56\x9a.mbm"
        signature = signature_question("a.dat", 0x1234569A)
        cases = [
            # (what, content, older backup, arguments, question on standard output, on standard error, answer)
            ("file name", SAMPLE, False, [], PROMPT, b"", b"a.dat\n"),
            ("signature", mismatched, False, ["a.dat"], b"", signature, b"yes\n"),
            ("backup", SAMPLE, True, ["a.dat"], b"", backup_question("a.dat.bak"), b"yes\n"),
        ]
        for what, content, older, arguments, out_question, err_question, answer in cases:
            with self.subTest(what):
                self.make_fresh("a.dat", content)
                if older:
                    self.make("a.dat.bak", b"older")
                running = self.start_program(*arguments)
                seen = self.read_prompt(running, out_question) if out_question else b""
                if err_question:
                    self.wait_for_error_text(running, err_question)
                self.assertIsNone(running.process.poll(), "the program ended without its answer")
                result = self.finish_program(running, answer)
                signature_value = int.from_bytes(content[:4], "big")
                count = 1 if content == mismatched else 2
                self.assert_outcome(Result(result.code, seen + result.out, result.err), 0,
                                    out_question + report("a.dat", signature_value, count), err_question)
                self.assert_file("a.dat", content.replace(b".mbm", b".png"))
                self.assert_file("a.dat.bak", content)

if __name__ == "__main__":
    unittest.main()
