"""The backup beside the target, and the question before an old one is
replaced."""
import os
import unittest

from harness import (NAME, OLD_TIMES, SIGNATURE, Case, backup_question, error, failure, linux_only, report,
                     signature_question, text)

ORIGINAL = SIGNATURE + b"one.mbm two.mbm"
EDITED = SIGNATURE + b"one.png two.png"
OLDER = b"an earlier original"
OLDER_TIMES = (1000000000, 1000000001)
KEPT = "backup a.dat.bak will not be overwritten, exiting\n\n"


class backup(Case):
    def test_first_backup_is_written_without_a_question(self):
        self.make("a.dat", ORIGINAL)
        result = self.run_program("a.dat", stdin=b"no\n")
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 2))
        self.assert_file("a.dat.bak", ORIGINAL)
        self.assert_file("a.dat", EDITED)

    def test_existing_backup_is_replaced_after_yes(self):
        self.make("a.dat", ORIGINAL)
        self.make("a.dat.bak", OLDER, OLDER_TIMES)
        result = self.run_program("a.dat", stdin=b"yes\n")
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 2), backup_question("a.dat.bak"))
        self.assert_file("a.dat.bak", ORIGINAL)
        self.assert_file("a.dat", EDITED)

    def test_anything_but_yes_keeps_both_files(self):
        for answer in (b"no\n", b"\n", b"", b"Yes\n"):
            with self.subTest(answer=answer):
                self.make("a.dat", ORIGINAL)
                self.make("a.dat.bak", OLDER, OLDER_TIMES)
                result = self.run_program("a.dat", stdin=answer)
                self.assert_outcome(result, 7, err=backup_question("a.dat.bak") + text(KEPT))
                self.assert_untouched("a.dat", ORIGINAL)
                self.assert_file("a.dat.bak", OLDER, OLDER_TIMES)

    def test_second_run_asks_and_a_refusal_keeps_the_first_backup(self):
        # The second run finds something to change again (the file was put
        # back, say), so the first run's backup is at stake.
        self.make("a.dat", ORIGINAL)
        self.assertEqual(self.run_program("a.dat").code, 0)
        self.make("a.dat", ORIGINAL)
        result = self.run_program("a.dat", stdin=b"\n")
        self.assert_outcome(result, 7, err=backup_question("a.dat.bak") + text(KEPT))
        self.assert_file("a.dat.bak", ORIGINAL)
        self.assert_untouched("a.dat", ORIGINAL)

    def test_a_second_run_with_nothing_to_change_asks_nothing(self):
        # A folder edited from a script, then again with no one to answer:
        # nothing would change, so no question can matter.
        for content in (ORIGINAL, b"\x12\x34\x56\x9a.mbm"):
            with self.subTest(content=content):
                self.make_fresh("a.dat", content)
                self.assertEqual(self.run_program("a.dat", stdin=b"yes\n").code, 0)
                backup = self.read("a.dat.bak")
                backup_times = self.times("a.dat.bak")
                edited = self.read("a.dat")
                signature = int.from_bytes(content[:4], "big")
                result = self.run_program("a.dat", stdin=b"")
                self.assert_outcome(result, 0, report("a.dat", signature, 0))
                self.assert_file("a.dat.bak", backup, backup_times)
                self.assertEqual(backup, content)
                self.assert_untouched("a.dat", edited)

    def test_mismatched_file_with_a_backup_asks_twice(self):
        content = b"\x01\x02\x03\x04.mbm"
        self.make("a.dat", content)
        self.make("a.dat.bak", OLDER, OLDER_TIMES)
        result = self.run_program("a.dat", stdin=b"yes\nyes\n")
        self.assert_outcome(result, 0, report("a.dat", 0x01020304, 1),
                            signature_question("a.dat", 0x01020304) + backup_question("a.dat.bak"))
        self.assert_file("a.dat.bak", content)
        self.assert_file("a.dat", b"\x01\x02\x03\x04.png")

    def test_backup_that_cannot_be_created_leaves_the_target(self):
        self.make("a.dat", ORIGINAL)
        os.mkdir(self.path("a.dat.bak"))
        result = self.run_program("a.dat", stdin=b"yes\n")
        self.assert_outcome(result, 6, err=backup_question("a.dat.bak") + failure("open a.dat.bak for write failed",
                                                                                     "Is a directory"))
        self.assert_untouched("a.dat", ORIGINAL)
        self.assertEqual(os.listdir(self.path("a.dat.bak")), [])
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.dat", "a.dat.bak"], "a temporary file is left")

    @linux_only
    def test_a_backup_name_that_leads_to_the_file_itself_is_refused(self):
        for link in (os.link, lambda source, name: os.symlink(os.path.basename(source), name)):
            with self.subTest(link=link):
                self.make("a.dat", ORIGINAL)
                if os.path.lexists(self.path("a.dat.bak")):
                    os.remove(self.path("a.dat.bak"))
                link(self.path("a.dat"), self.path("a.dat.bak"))
                result = self.run_program("a.dat", stdin=b"yes\n")
                self.assert_outcome(result, 6, err=error("backup a.dat.bak is the file a.dat itself, exiting"))
                self.assert_untouched("a.dat", ORIGINAL)

    @linux_only
    def test_a_dangling_link_at_the_backup_name_is_asked_about(self):
        self.make("a.dat", ORIGINAL)
        os.symlink("nowhere", self.path("a.dat.bak"))
        result = self.run_program("a.dat", stdin=b"no\n")
        self.assert_outcome(result, 7, err=backup_question("a.dat.bak") + text(KEPT))
        self.assertEqual(os.readlink(self.path("a.dat.bak")), "nowhere")
        self.assert_absent("nowhere")
        self.assert_untouched("a.dat", ORIGINAL)

    @linux_only
    def test_an_unreadable_backup_is_still_asked_about(self):
        self.make("a.dat", ORIGINAL)
        self.make("a.dat.bak", OLDER, OLDER_TIMES)
        os.chmod(self.path("a.dat.bak"), 0)
        result = self.run_program("a.dat", stdin=b"\n")
        self.assert_outcome(result, 7, err=backup_question("a.dat.bak") + text(KEPT))
        os.chmod(self.path("a.dat.bak"), 0o600)
        self.assert_file("a.dat.bak", OLDER, OLDER_TIMES)


if __name__ == "__main__":
    unittest.main()
