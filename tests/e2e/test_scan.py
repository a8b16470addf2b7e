"""The replacement as a user sees it: which occurrences change."""
import unittest

from harness import SIGNATURE, WINDOWS, Case, report


class replacement(Case):
    def test_occurrences_as_the_file_holds_them(self):
        cases = [
            # (content after the signature, find, replace, count, result)
            (b"a.mbm b.mbm", ".mbm", ".png", 2, b"a.png b.png"),
            (b"aaa", "aa", "bb", 1, b"bba"),
            (b"aaab", "aab", "xyz", 1, b"axyz"),
            (b"..mbm", ".mbm", ".png", 1, b"..png"),
            (b".m.mbm", ".mbm", ".png", 1, b".m.png"),
            (b"x.mbm", ".mbm", ".png", 1, b"x.png"),
            (b"same same", "same", "same", 2, b"same same"),
            (b"\x00\x80\xff\x00\x80", "\x80", "\x81", 2, b"\x00\x81\xff\x00\x81"),
            (b"nothing", "", "", 0, b"nothing"),
        ]
        for content, find, replace, count, result in cases:
            if WINDOWS and max(find + replace, default="\0") > "\x7f":
                continue  # wine passes arguments through the locale's character set, not as bytes
            with self.subTest(content=content, find=find):
                self.make_fresh("a.dat", SIGNATURE + content)
                run = self.run_program("a.dat", find.encode("latin-1"), replace.encode("latin-1"),
                                       stdin=b"yes\n")
                shown_find = find.encode("latin-1").decode("latin-1")
                self.assert_outcome(run, 0, report("a.dat", 0xFF2A0100, count, shown_find, replace))
                self.assert_kept("a.dat", SIGNATURE + content, count, SIGNATURE + result)


if __name__ == "__main__":
    unittest.main()
