"""The signature question: only a yes edits a file that does not begin with
FF 2A 01 00."""
import unittest

from harness import NAME, SIGNATURE, Case, report, signature_question, text

DECLINED = "file a.dat will not be modified, exiting\n\n"


class signature(Case):
    def test_a_matching_file_is_edited_without_a_question(self):
        self.make("a.dat", SIGNATURE + b".mbm")
        result = self.run_program("a.dat", stdin=b"no\n")
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 1))
        self.assert_file("a.dat", SIGNATURE + b".png")

    def test_yes_edits_and_the_report_shows_the_value_found(self):
        cases = [(b"\x12\x34\x56\x9a.mbm", 0x1234569A, 1), (b"\x00\x80\xff\x81.mbm", 0x0080FF81, 1),
                 (b"\xff\x2a\x01\x01.mbm", 0xFF2A0101, 1), (b"\xff\x2a\x01", 0x00FF2A01, 0), (b"", 0, 0)]
        for content, value, count in cases:
            for answer in (b"yes\n", b"  yesterday please\r\n"):
                with self.subTest(content=content, answer=answer):
                    self.make_fresh("a.dat", content)
                    result = self.run_program("a.dat", stdin=answer)
                    # Nothing to change: no question can matter.
                    question = signature_question("a.dat", value) if count else b""
                    self.assert_outcome(result, 0, report("a.dat", value, count), question)
                    self.assert_kept("a.dat", content, count)

    def test_short_files_ask_with_the_bytes_they_have(self):
        for content, value, find, replace in ((b"\xff", 0xFF, "ff", "fe"),
                                              (b"\xff\x2a\x01", 0x00FF2A01, "2a 01", "2b 02")):
            with self.subTest(content=content):
                self.make("a.dat", content)
                result = self.run_program("--hex", "a.dat", find, replace, stdin=b"no\n")
                self.assert_outcome(result, 7, err=signature_question("a.dat", value) + text(DECLINED))
                self.assert_untouched("a.dat", content)

    def test_a_mismatched_file_with_nothing_to_change_is_not_asked_about(self):
        for content, value in ((b"", 0), (b"\x12\x34\x56\x9a no occurrence", 0x1234569A)):
            with self.subTest(content=content):
                self.make("a.dat", content)
                result = self.run_program("a.dat", stdin=b"no\n")
                self.assert_outcome(result, 0, report("a.dat", value, 0))
                self.assert_untouched("a.dat", content)
                self.assert_absent("a.dat.bak")

    def test_anything_but_yes_declines_and_changes_nothing(self):
        for answer in (b"no\n", b"\n", b"", b"Yes\n", b"YES\n", b"y\n", b"ye\n", b"no yes\n",
                       b"\x00yes\n", b"\x1b\x07\x00\xff\n"):
            with self.subTest(answer=answer):
                self.make("a.dat", b"\x12\x34\x56\x9a.mbm")
                result = self.run_program("a.dat", stdin=answer)
                self.assert_outcome(result, 7, err=signature_question("a.dat", 0x1234569A) + text(DECLINED))
                self.assert_untouched("a.dat", b"\x12\x34\x56\x9a.mbm")
                self.assert_absent("a.dat.bak")


if __name__ == "__main__":
    unittest.main()
