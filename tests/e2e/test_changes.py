"""Times kept to the last unit the platform has, and the changes another
program makes while a question waits for its answer."""
import os
import shutil
import time
import unittest

from harness import (OLD_TIMES, SIGNATURE, WINDOWS, Case, backup_question, error, report,
                     signature_question)

SECOND = 1_000_000_000
# Windows keeps times in units of 100 ns; Linux to the nanosecond.
TIME_UNIT = 100 if WINDOWS else 1
OLDER = b"an earlier original"
OLDER_TIMES = (1000000000, 1000000001)
CHANGED = "a.dat changed while bytepatch was running, not written"


class exact_times(Case):
    def test_both_files_keep_the_times_to_the_last_unit(self):
        cases = [
            (1234567890 * SECOND + 123456789, 1300000000 * SECOND + 987654321),
            (4102444800 * SECOND + 1, 4133980800 * SECOND + 999999999),  # 2100 and 2101
            # Before 1970: a second count below zero and a fraction above it,
            # which a conversion that divides towards zero gets wrong.
            (-1000 * SECOND + 1, -1),
        ]
        content = SIGNATURE + b"a.mbm"
        for access, modification in cases:
            times = (access - access % TIME_UNIT, modification - modification % TIME_UNIT)
            with self.subTest(times=times):
                self.make_fresh("a.dat", content)
                os.utime(self.path("a.dat"), ns=times)
                result = self.run_program("a.dat")
                self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 1))
                for name in ("a.dat", "a.dat.bak"):
                    status = os.stat(self.path(name))
                    self.assertEqual((status.st_atime_ns, status.st_mtime_ns), times, name)
                self.assert_file("a.dat", SIGNATURE + b"a.png", None)
                self.assert_file("a.dat.bak", content, None)


# What another program may do to the target: each changes the file at the
# path and returns the content it leaves there.
def append_a_line(path, content):
    with open(path, "ab") as file:
        file.write(b"a line added meanwhile\n")
    return content + b"a line added meanwhile\n"


def rewrite_a_byte(path, content):
    with open(path, "r+b") as file:
        file.seek(6)
        file.write(b"M")
    return content[:6] + b"M" + content[7:]


def rewrite_a_byte_and_put_the_times_back(path, content):
    # As a careful editor (this program among them) does: only the status
    # change time still tells.
    status = os.stat(path)
    content = rewrite_a_byte(path, content)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
    return content


def replace_by_rename(path, content):
    with open(path + ".new", "wb") as file:
        file.write(b"written anew: x.mbm\n")
    os.replace(path + ".new", path)
    return b"written anew: x.mbm\n"


def replace_by_a_copy_with_the_same_bytes_and_times(path, content):
    # Only the identity of the file tells.
    shutil.copy2(path, path + ".new")
    os.replace(path + ".new", path)
    return content


def delete(path, content):
    os.remove(path)
    return None


CHANGES = [(append_a_line, CHANGED), (rewrite_a_byte, CHANGED), (rewrite_a_byte_and_put_the_times_back, CHANGED),
           (replace_by_rename, CHANGED), (replace_by_a_copy_with_the_same_bytes_and_times, CHANGED),
           (delete, "a.dat changed while bytepatch was running, not written")]


class change_while_asking(Case):
    """The program takes the status of the target when it opens it and must
    not write it, nor copy it to the backup, once anything else changed it."""

    def ask_signature(self):
        content = b"\x12\x34\x56\x78 a.mbm b.mbm\n"
        self.make_fresh("a.dat", content)
        return content, signature_question("a.dat", 0x12345678), 0x12345678

    def ask_backup(self):
        content = SIGNATURE + b" a.mbm b.mbm\n"
        self.make("a.dat", content)
        self.make("a.dat.bak", OLDER, OLDER_TIMES)
        return content, backup_question("a.dat.bak"), 0xFF2A0100

    def test_a_change_while_a_question_waits_is_never_overwritten(self):
        for ask in (self.ask_signature, self.ask_backup):
            for change, message in CHANGES:
                with self.subTest(question=ask.__name__, change=change.__name__):
                    content, question, _ = ask()
                    running = self.start_program("a.dat")
                    self.wait_for_error_text(running, question)
                    # Kernels without fine-grained status change times stamp
                    # from a clock that moves once a tick: a change within
                    # the tick of the program's look would carry its time.
                    time.sleep(0.05)
                    left = change(self.path("a.dat"), content)
                    status = os.stat(self.path("a.dat")) if left is not None else None
                    result = self.finish_program(running, b"yes\n")
                    self.assert_outcome(result, 5, err=question + error(message))
                    if left is None:
                        self.assert_absent("a.dat")
                    else:
                        # Under wine reading moves the access time whatever
                        # the program asks for; on Linux it must stay too.
                        after = os.stat(self.path("a.dat"))
                        self.assertEqual((after.st_ino, after.st_size, after.st_mtime_ns,
                                          None if WINDOWS else after.st_atime_ns),
                                         (status.st_ino, status.st_size, status.st_mtime_ns,
                                          None if WINDOWS else status.st_atime_ns))
                        self.assert_file("a.dat", left, None)
                    if ask == self.ask_signature:
                        self.assert_absent("a.dat.bak")
                    else:
                        self.assert_file("a.dat.bak", OLDER, OLDER_TIMES)
                    self.assert_absent("a.dat.new")

    def test_an_undisturbed_wait_edits_as_before(self):
        for ask in (self.ask_signature, self.ask_backup):
            with self.subTest(question=ask.__name__):
                content, question, signature = ask()
                running = self.start_program("a.dat")
                self.wait_for_error_text(running, question)
                result = self.finish_program(running, b"yes\n")
                self.assert_outcome(result, 0, report("a.dat", signature, 2), question)
                self.assert_file("a.dat", content.replace(b".mbm", b".png"))
                self.assert_file("a.dat.bak", content)


if __name__ == "__main__":
    unittest.main()
