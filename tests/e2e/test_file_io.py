"""Loading the target, writing it back in place, times, identity and the
refusals of what cannot be edited."""
import os
import socket
import stat
import unittest

from harness import OLD_TIMES, SIGNATURE, WINDOWS, Case, error, failure, linux_only, report

SAMPLE = SIGNATURE + b"a.mbm b.mbm"
EDITED = SIGNATURE + b"a.png b.png"


class times_and_content(Case):
    def test_both_files_carry_the_old_times_also_past_2038(self):
        for times in (OLD_TIMES, (4102444800, 4133980800), (1, 2)):  # 2100 and 2101; the epoch
            with self.subTest(times=times):
                self.make_fresh("a.dat", SAMPLE, times)
                result = self.run_program("a.dat")
                self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 2))
                self.assert_file("a.dat", EDITED, times)
                self.assert_file("a.dat.bak", SAMPLE, times)

    def test_every_byte_value_survives_unchanged_except_the_replaced(self):
        # Binary mode everywhere: no CR/LF translation, no stop at ^Z or NUL.
        content = SIGNATURE + bytes(range(256)) * 64 + b"\r\n\x1a.mbm\n\r\x00"
        self.make("a.dat", content)
        result = self.run_program("a.dat")
        self.assertEqual(result.code, 0, result)
        self.assert_file("a.dat", content.replace(b".mbm", b".png"))
        self.assert_file("a.dat.bak", content)

    def test_a_file_larger_than_stdio_buffers(self):
        content = SIGNATURE + (b"x" * 4093 + b".mbm") * 300
        self.make("a.dat", content)
        result = self.run_program("a.dat")
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 300))
        self.assert_file("a.dat", content.replace(b".mbm", b".png"))
        self.assert_file("a.dat.bak", content)


@linux_only
class identity(Case):
    def test_inode_mode_and_hard_links_are_kept(self):
        self.make("a.dat", SAMPLE)
        os.chmod(self.path("a.dat"), 0o640)
        os.link(self.path("a.dat"), self.path("other-name"))
        before = os.stat(self.path("a.dat"))
        result = self.run_program("a.dat")
        self.assertEqual(result.code, 0, result)
        after = os.stat(self.path("a.dat"))
        self.assertEqual((after.st_ino, after.st_dev, after.st_nlink, stat.S_IMODE(after.st_mode)),
                         (before.st_ino, before.st_dev, 2, 0o640))
        self.assert_file("other-name", EDITED)

    def test_a_symbolic_link_stays_a_link_and_its_target_is_edited(self):
        os.mkdir(self.path("real"))
        self.make("real/a.dat", SAMPLE)
        os.symlink("real/a.dat", self.path("link.dat"))
        result = self.run_program("link.dat")
        self.assert_outcome(result, 0, report("link.dat", 0xFF2A0100, 2))
        self.assertEqual(os.readlink(self.path("link.dat")), "real/a.dat")
        self.assert_file("real/a.dat", EDITED)
        self.assertFalse(os.path.islink(self.path("link.dat.bak")))
        self.assert_file("link.dat.bak", SAMPLE)


class awkward_names(Case):
    def test_names_are_taken_byte_for_byte(self):
        names = ["with space.dat", "-leading-dash.dat", "--", "x"]
        if not WINDOWS:  # wine passes arguments through a character set; Windows forbids a line end
            names += ["line\nend.dat", "caf\xe9 \xff.dat"]
        for name in names:
            with self.subTest(name=name):
                path = name.encode("latin-1")
                with open(os.path.join(self.dir.encode(), path), "wb") as file:
                    file.write(SAMPLE)
                result = self.run_program(path)
                self.assert_outcome(result, 0, report(name, 0xFF2A0100, 2))
                with open(os.path.join(self.dir.encode(), path), "rb") as file:
                    self.assertEqual(file.read(), EDITED)
                with open(os.path.join(self.dir.encode(), path + b".bak"), "rb") as file:
                    self.assertEqual(file.read(), SAMPLE)


class refusals(Case):
    def assert_refused(self, name, code, message, cause=None, windows_cause=None):
        result = self.run_program(name)
        self.assert_outcome(result, code, err=failure(message, cause, windows_cause) if cause else error(message))
        self.assertNotIn(name + ".bak", os.listdir(self.dir))

    def test_what_cannot_be_opened_for_reading(self):
        os.mkdir(self.path("folder"))
        cases = [("missing.dat", "a file that is not there", "No such file or directory"),
                 ("folder", "a directory", "Is a directory"), ("", "an empty path", "No such file or directory")]
        windows_causes = {"": "Path not found"}
        if not WINDOWS:
            os.mkfifo(self.path("pipe"))
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(self.path("socket"))
            self.addCleanup(listener.close)
            os.symlink("loop-b", self.path("loop-a"))
            os.symlink("loop-a", self.path("loop-b"))
            cases += [("pipe", "a FIFO, which must not hang", "Not a regular file"),
                      ("socket", "a socket", "Not a regular file"),
                      ("loop-a", "a loop of symbolic links", "Too many levels of symbolic links")]
        for name, what, cause in cases:
            with self.subTest(what):
                self.assert_refused(name, 1, f"open {name} for read failed", cause, windows_causes.get(name))


@linux_only
class full_disk(Case):
    def test_a_write_that_does_not_fit_fails_and_keeps_the_target(self):
        # The file size limit makes every write past it fail as on a full
        # disk; the backup comes first, so that is where it shows.
        for size, limit in ((100, 50), (200000, 100000), (200000, 8192)):
            with self.subTest(size=size, limit=limit):
                content = SIGNATURE + b".mbm" * ((size - 4) // 4)
                self.make_fresh("a.dat", content)
                result = self.run_program("a.dat", file_size_limit=limit)
                self.assert_outcome(result, 254, err=failure("error writing a.dat.bak (disk full?)", "File too large"))
                self.assert_untouched("a.dat", content)


if __name__ == "__main__":
    unittest.main()
