"""The original survives every run: a backup is complete or absent, a run
with nothing to change writes nothing, a file that cannot be written gets no
backup, and two runs never edit one file at once."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import BIG_SCRATCH, OLD_TIMES, SIGNATURE, Case, backup_question, error, failure, linux_only, report, signature_question
from test_backup import EDITED, OLDER, OLDER_TIMES, ORIGINAL
from test_names import shown

BUSY = "a.dat is being edited by another program, exiting"


class Safety(Case):
    def assert_only(self, *names):
        """Nothing in the directory but these: no stray backup, no temporary file."""
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def make_target(self, content, earlier):
        """a.dat, and with earlier a backup left by an earlier run."""
        self.make_fresh("a.dat", content)
        if earlier:
            self.make("a.dat.bak", OLDER, OLDER_TIMES)
        return backup_question("a.dat.bak") if earlier else b""

    def assert_nothing_made(self, earlier):
        """No new file, and an earlier backup exactly as it was."""
        if earlier:
            self.assert_file("a.dat.bak", OLDER, OLDER_TIMES)
            self.assert_only("a.dat", "a.dat.bak")
        else:
            self.assert_only("a.dat")


class nothing_to_change(Safety):
    def test_a_second_run_answered_yes_keeps_the_original_in_the_backup(self):
        # A folder edited from a script, then again with the same answers:
        # nothing to change, so nothing is asked and the answer is never read.
        self.make("a.dat", ORIGINAL)
        self.assert_outcome(self.run_program("a.dat", stdin=b"yes\n"), 0, report("a.dat", 0xFF2A0100, 2))
        result = self.run_program("a.dat", stdin=b"yes\n")
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 0))
        self.assert_file("a.dat.bak", ORIGINAL)
        self.assert_untouched("a.dat", EDITED)
        self.assert_only("a.dat", "a.dat.bak")

    def test_a_find_string_that_is_not_there_leaves_no_file(self):
        cases = [
            # (arguments after the file name, earlier backup, answers)
            ([".mbn", ".png"], False, b""),
            ([".mbn", ".png"], True, b"yes\n"),
            (["", ""], True, b"yes\n"),
            (["one.mbm two.mbm three", "one.png two.png three"], False, b""),
        ]
        for arguments, earlier, answers in cases:
            with self.subTest(arguments=arguments, earlier=earlier):
                self.make_target(ORIGINAL, earlier)
                result = self.run_program("a.dat", *arguments, stdin=answers)
                self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 0, arguments[0]))
                self.assert_untouched("a.dat", ORIGINAL)
                self.assert_nothing_made(earlier)


@linux_only
class full_disk(Safety):
    # The file size limit makes every write past it fail as on a full disk.
    LIMIT = 300 * 1024

    def content(self, occurrence):
        body = bytes(range(256)).replace(b".", b",") * (700 * 1024 // 256)
        return SIGNATURE + body + (b".mbm" if occurrence else b"")

    def test_a_backup_that_does_not_fit_leaves_nothing_and_keeps_an_earlier_one(self):
        for earlier in (False, True):
            with self.subTest(earlier=earlier):
                content = self.content(True)
                question = self.make_target(content, earlier)
                result = self.run_program("a.dat", stdin=b"yes\n", file_size_limit=self.LIMIT)
                self.assert_outcome(result, 254, err=question + failure("error writing a.dat.bak (disk full?)",
                                                                                 "File too large"))
                self.assert_untouched("a.dat", content)
                self.assert_nothing_made(earlier)

    def test_a_file_with_nothing_to_change_needs_no_room(self):
        content = self.content(False)
        self.make("a.dat", content)
        result = self.run_program("a.dat", file_size_limit=self.LIMIT)
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 0))
        self.assert_untouched("a.dat", content)
        self.assert_only("a.dat")


class unwritable_target(Safety):
    def assert_refused_after_the_questions(self, name, content, cause, question=b"", answers=b"", strings=()):
        result = self.run_program(name, *strings, stdin=answers)
        self.assert_outcome(result, 7, err=question + failure(f"open {name} for write failed", cause))
        with open(self.path(name), "rb") as file:
            self.assertEqual(file.read(), content)
        self.assertNotIn(name + ".bak", os.listdir(self.dir))
        # With nothing to change there is nothing to refuse.
        result = self.run_program(name, "not there", "not here!", stdin=answers)
        self.assertEqual(result.code, 0, result)
        self.assertNotIn(name + ".bak", os.listdir(self.dir))

    @linux_only
    def test_an_immutable_file(self):
        self.make("a.dat", ORIGINAL)
        if subprocess.run(["chattr", "+i", self.path("a.dat")], capture_output=True).returncode != 0:
            self.skipTest("chattr +i is not available here")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.path("a.dat")])
        self.assert_refused_after_the_questions("a.dat", ORIGINAL, "Operation not permitted")
        self.assert_only("a.dat")

    @linux_only
    def test_a_running_program(self):
        # The kernel refuses to write a program that is running (ETXTBSY).
        shutil.copy("/bin/sleep", self.path("sleeper"))
        os.utime(self.path("sleeper"), OLD_TIMES)
        with open(self.path("sleeper"), "rb") as file:
            content = file.read()
        sleeper = subprocess.Popen([self.path("sleeper"), "30"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        found = int.from_bytes(content[:4], "big")
        self.assert_refused_after_the_questions("sleeper", content, "Text file busy", signature_question("sleeper", found),
                                                b"yes\n", ["ELF", "ELG"])
        self.assert_only("sleeper")

    @linux_only
    def test_a_read_only_mount(self):
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        self.make("a.dat", ORIGINAL)
        self.make("a.dat.bak", OLDER, OLDER_TIMES)
        view = tempfile.mkdtemp(prefix="bytepatch-ro-")
        self.addCleanup(os.rmdir, view)
        if subprocess.run(["mount", "--bind", "-o", "ro", self.dir, view], capture_output=True).returncode != 0:
            self.skipTest("a read-only bind mount cannot be made here")
        self.addCleanup(subprocess.run, ["umount", view])
        subprocess.run(["mount", "-o", "remount,ro,bind", view], check=True)
        result = self.run_program(os.path.join(view, "a.dat"), stdin=b"yes\n")
        name = os.path.join(view, "a.dat")
        self.assert_outcome(result, 7, err=backup_question(name + ".bak") + failure(f"open {name} for write failed",
                                                                                   "Read-only file system"))
        self.assert_file("a.dat.bak", OLDER, OLDER_TIMES)
        self.assert_only("a.dat", "a.dat.bak")


class one_edit_at_a_time(Safety):
    def test_a_second_run_while_the_first_waits_asks_nothing_and_creates_nothing(self):
        content = b"\x12\x34\x56\x78 a.mbm b.mbm\n"
        self.make("a.dat", content)
        first = self.start_program("a.dat")
        question = signature_question("a.dat", 0x12345678)
        self.wait_for_error_text(first, question)
        second = self.run_program("a.dat", stdin=b"yes\nyes\n")
        self.assert_outcome(second, 5, err=error(BUSY))
        self.assert_only("a.dat")
        result = self.finish_program(first, b"yes\n")
        self.assert_outcome(result, 0, report("a.dat", 0x12345678, 2), question)
        self.assert_file("a.dat", content.replace(b".mbm", b".png"))
        self.assert_file("a.dat.bak", content)

    def test_a_dry_run_is_not_kept_out(self):
        content = b"\x12\x34\x56\x78 a.mbm\n"
        self.make("a.dat", content)
        first = self.start_program("a.dat")
        self.wait_for_error_text(first, signature_question("a.dat", 0x12345678))
        result = self.run_program("--dry-run", "a.dat")
        self.assertEqual(result.code, 0, result)
        self.finish_program(first, b"\n")


class killed_while_copying(Safety):
    # Where big files cost memory rather than disk writes; a by-hand copy
    # there takes long enough to be caught in the act.
    scratch_parent = BIG_SCRATCH
    SIZE = 256 << 20

    def copy_seen(self, process):
        """Whether the backup's copy is being written: a name beside the
        backup's in the directory, or a file with no name in it that the
        process holds open."""
        if any(name.startswith("a.dat.bak.") for name in os.listdir(self.dir)):
            return True
        descriptors = f"/proc/{process.pid}/fd"
        try:
            links = [os.readlink(os.path.join(descriptors, entry)) for entry in os.listdir(descriptors)]
        except OSError:
            return False  # the process ended, or a descriptor closed while looking
        return any(link.startswith(os.path.join(self.dir, "#")) for link in links)

    # Bytes other than zero in the middle: a copy leaves zeros out, and
    # would be over before it could be caught.
    FILL = 0x01

    def holds_the_original(self, name):
        """Whether the file holds the bytes that the test made, read a
        piece at a time: the signature, the fill, and .mbm at the end."""
        with open(self.path(name), "rb") as file:
            head, whole = file.read(4), os.fstat(file.fileno()).st_size
            middle_filled = True
            for _ in range((whole - 8) // (8 << 20) + 1):
                piece = file.read(min(8 << 20, max(whole - 4 - file.tell(), 0)))
                middle_filled = middle_filled and piece.count(self.FILL) == len(piece)
            return (head, whole, middle_filled, file.read()) == (SIGNATURE, self.SIZE, True, b".mbm")

    def test_a_run_killed_while_it_copies_leaves_no_part_of_the_copy(self):
        # As a crash, a power cut or an impatient Ctrl-C would stop it: the
        # copy has no name until it is complete, or goes with the process.
        self.require_room(2 * self.SIZE)
        with open(self.path("a.dat"), "wb") as file:
            file.write(SIGNATURE)
            piece = bytes([self.FILL]) * (8 << 20)
            while file.tell() < self.SIZE - 4:
                file.write(piece[:self.SIZE - 4 - file.tell()])
            file.write(b".mbm")
        running = self.start_program("a.dat")
        deadline = time.monotonic() + 60
        while not self.copy_seen(running.process):
            if running.process.poll() is not None or time.monotonic() > deadline:
                self.skipTest("the copy was over before it could be caught")
            time.sleep(0.002)
        running.process.kill()
        running.process.communicate()

        def parts():
            return [name for name in os.listdir(self.dir) if name not in ("a.dat", "a.dat.bak")]
        # wine's server removes a copy that goes with its process a moment
        # after the process itself.
        deadline = time.monotonic() + 10
        while parts() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(parts(), [], "a part of the copy is left")
        # On a machine that stalled between the look and the kill, the copy
        # may have been complete and named by then: it is the whole original.
        if os.path.exists(self.path("a.dat.bak")):
            self.assertTrue(self.holds_the_original("a.dat.bak"), "the backup is not the whole original")
        else:
            self.assertTrue(self.holds_the_original("a.dat"), "the file changed with no backup made")


class backup_name(Safety):
    @linux_only
    def test_a_link_at_the_backup_name_is_replaced_never_written_through(self):
        cases = [
            # (how the name is made, what is made there)
            ("symbolic link to a file", lambda: os.symlink("elsewhere", self.path("a.dat.bak"))),
            ("dangling symbolic link", lambda: os.symlink("nowhere", self.path("a.dat.bak"))),
            ("hard link", lambda: os.link(self.path("elsewhere"), self.path("a.dat.bak"))),
        ]
        for what, make_link in cases:
            with self.subTest(what):
                for name in ("a.dat.bak", "elsewhere", "nowhere"):
                    if os.path.lexists(self.path(name)):
                        os.remove(self.path(name))
                self.make("a.dat", ORIGINAL)
                self.make("elsewhere", OLDER, OLDER_TIMES)
                make_link()
                result = self.run_program("a.dat", stdin=b"yes\n")
                self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 2), backup_question("a.dat.bak"))
                self.assertFalse(os.path.islink(self.path("a.dat.bak")))
                self.assert_file("a.dat.bak", ORIGINAL)
                self.assert_file("elsewhere", OLDER, OLDER_TIMES)
                self.assert_absent("nowhere")
                self.assert_file("a.dat", EDITED)

    def test_a_backup_name_longer_than_the_file_system_allows(self):
        name = "n" * (os.pathconf(self.dir, "PC_NAME_MAX") - 2)
        self.make(name, ORIGINAL)
        result = self.run_program(name)
        self.assert_outcome(result, 6, err=failure(f"open {name}.bak for write failed", "File name too long",
                                                          "File not found"))
        self.assert_untouched(name, ORIGINAL)
        self.assert_only(name)

    def test_a_backup_name_that_leaves_no_room_for_a_temporary_one(self):
        # A backup name as long as the file system allows, new or replacing
        # an earlier backup: the copy's temporary name then keeps only the
        # start of it, never half of a character (which Windows could not
        # convert: the Greek name is cut in the middle of an omega).
        room = os.pathconf(self.dir, "PC_NAME_MAX") - len(".bak")
        omegas = (room - 1) // 2
        for name in ("n" * room, "ω" * omegas + "n" * (room - 2 * omegas)):
            for earlier in (False, True):
                with self.subTest(name=name[:3], earlier=earlier):
                    for old in os.listdir(self.dir):
                        os.remove(self.path(old))
                    self.make(name, ORIGINAL)
                    if earlier:
                        self.make(name + ".bak", OLDER, OLDER_TIMES)
                    question = backup_question(shown(name + ".bak")) if earlier else b""
                    result = self.run_program(name, stdin=b"yes\n" if earlier else b"")
                    self.assert_outcome(result, 0, report(shown(name), 0xFF2A0100, 2), question)
                    self.assert_kept(name, ORIGINAL, 2)
                    self.assert_only(name, name + ".bak")

    @linux_only
    def test_the_backup_is_no_easier_to_read_than_the_file(self):
        for mode in (0o600, 0o640, 0o755):
            with self.subTest(mode=oct(mode)):
                self.make_fresh("a.dat", ORIGINAL)
                os.chmod(self.path("a.dat"), mode)
                self.assertEqual(self.run_program("a.dat").code, 0)
                self.assertEqual(os.stat(self.path("a.dat.bak")).st_mode & 0o777, mode & ~current_umask())


@linux_only
class causes(Safety):
    """Each failure a user meets names its cause, as the system gave it."""

    def test_no_permission(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as another user")
        nobody = 65534
        os.chmod(self.dir, 0o755)
        self.make("a.dat", ORIGINAL)
        os.chmod(self.path("a.dat"), 0o600)
        result = self.run_program("a.dat", user=nobody)
        self.assert_outcome(result, 1, err=failure("open a.dat for read failed", "Permission denied"))
        # Readable, but neither the file nor its directory writable.
        os.chmod(self.path("a.dat"), 0o644)
        result = self.run_program("a.dat", user=nobody)
        self.assert_outcome(result, 7, err=failure("open a.dat for write failed", "Permission denied"))
        os.chown(self.path("a.dat"), nobody, nobody)
        result = self.run_program("a.dat", user=nobody)
        self.assert_outcome(result, 6, err=failure("open a.dat.bak for write failed", "Permission denied"))
        # A reader that does not own the file cannot keep its access time.
        self.assertEqual(self.read("a.dat"), ORIGINAL)
        self.assert_only("a.dat")

    def test_a_full_disk(self):
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        small = tempfile.mkdtemp(prefix="bytepatch-full-")
        self.addCleanup(os.rmdir, small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", small],
                          capture_output=True).returncode != 0:
            self.skipTest("a small tmpfs cannot be mounted here")
        self.addCleanup(subprocess.run, ["umount", small])
        name = os.path.join(small, "a.dat")
        content = SIGNATURE + b"x" * (160 * 1024) + b".mbm"
        with open(name, "wb") as file:
            file.write(content)
        result = self.run_program(name)
        self.assert_outcome(result, 254, err=failure(f"error writing {name}.bak (disk full?)",
                                                     "No space left on device"))
        self.assertEqual(os.listdir(small), ["a.dat"])
        with open(name, "rb") as file:
            self.assertEqual(file.read(), content)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
