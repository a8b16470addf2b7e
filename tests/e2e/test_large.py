"""Files of 4 GiB and more, on every build: sparse images with occurrences
at the start, across offset 2^32 and at the end, counted and edited in
place, with their holes kept in the file and in its backup."""
import os
import unittest

from harness import BIG_SCRATCH, OLD_TIMES, SIGNATURE, VALGRIND, WINDOWS, report
from test_options import dry_report
from test_streaming import Sparse, data_regions, expected_slice

MIB = 1 << 20
GIB = 1 << 30
# Far more than the few pages of data these files hold, far less than their
# holes: a copy may round its data up to blocks or chunks of its own, but
# fills no gigabytes.
ALLOCATED_AT_MOST = 64 * MIB
# Under valgrind a pass over 4 GiB takes a minute where the search skips no
# hole (a file system that tells none, a fault): one size runs there, which
# keeps the module far from its time limit even then.
SLOW = VALGRIND
SLOW_SIZES = {4 * GIB + 5}
SLOW_REASON = ("under valgrind a pass over 4 GiB that skips no hole takes a minute: only 4 GiB + 5, "
               "whose occurrences cross 2^32 and end past it, runs here")


def edited(places, find=b".mbm", replace=b".png"):
    return [(offset, content.replace(find, replace)) for offset, content in places]


class Large(Sparse):
    scratch_parent = BIG_SCRATCH

    def setUp(self):
        super().setUp()
        # Room for the data of both files and the allocations of a copy,
        # none for their holes: keeping them is what is tested.
        self.require_room(4 * ALLOCATED_AT_MOST)

    def make_large(self, name, size, places):
        # Each size in turn, on room for one: what an earlier one left goes.
        self.remove(name)
        self.make_sparse(name, size, places)
        self.addCleanup(self.remove, name)
        if self.allocated(name) > ALLOCATED_AT_MOST:
            self.skipTest(f"the file system of {self.dir} does not keep holes")

    def remove(self, name):
        for each in (name, name + ".bak"):
            if os.path.exists(self.path(each)):
                os.remove(self.path(each))

    def allocated(self, name):
        return os.stat(self.path(name)).st_blocks * 512

    def assert_holes_kept(self, name, regions, allocated):
        """The file's data where it was, no more space taken than before,
        and its backup still sparse."""
        self.assertEqual(data_regions(self.path(name), os.stat(self.path(name)).st_size), regions, name)
        self.assertEqual(self.allocated(name), allocated, name)
        self.assertLessEqual(self.allocated(name + ".bak"), ALLOCATED_AT_MOST, f"{name}.bak has lost its holes")


class beyond_4_gib(Large):
    # (size, the occurrences after the one at the start)
    SIZES = [
        # The largest size a 32-bit count holds: the last occurrence ends on
        # its last byte.
        (4 * GIB - 1, [(4 * GIB - 5, b".mbm")]),
        # A 32-bit size of 0: the last occurrence ends exactly at 2^32.
        (4 * GIB, [(4 * GIB - 4, b".mbm")]),
        # One across 2^32 and one right after it, up to the end.
        (4 * GIB + 5, [(4 * GIB - 3, b".mbm"), (4 * GIB + 1, b".mbm")]),
        (5 * GIB, [(2 * GIB - 2, b"x.mbm"), (4 * GIB - 2, b".mbm"), (5 * GIB - 4, b".mbm")]),
    ]

    def test_counted_edited_and_backed_up_with_their_holes(self):
        for size, rest in self.SIZES:
            with self.subTest(size=size):
                if SLOW and size not in SLOW_SIZES:
                    self.skipTest(SLOW_REASON)
                places = [(0, SIGNATURE + b" first.mbm")] + rest
                count = len(places)
                self.make_large("a.dat", size, places)
                regions, allocated = data_regions(self.path("a.dat"), size), self.allocated("a.dat")

                result = self.run_program("--dry-run", "a.dat", timeout=600)
                self.assert_outcome(result, 0, dry_report("a.dat", 0xFF2A0100, count))
                self.assert_absent("a.dat.bak")

                result = self.run_program("a.dat", timeout=600)
                self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, count))
                self.assert_sparse_content("a.dat", size, edited(places))
                self.assert_sparse_content("a.dat.bak", size, places)
                # Under wine the dry run's read moved the access time, which
                # the real run then keeps.
                kept = slice(1 if WINDOWS else 0, 2)
                self.assertEqual((self.times("a.dat")[kept], self.times("a.dat.bak")[kept]),
                                 (OLD_TIMES[kept], OLD_TIMES[kept]))
                self.assert_holes_kept("a.dat", regions, allocated)


class zero_in_find(Large):
    def test_occurrences_that_begin_or_end_in_a_hole_are_found(self):
        # With zeros in FIND, an occurrence may begin in the hole before a
        # data region or end in the hole after it: a search that skips holes
        # must still count the zeros at their edges. Here one of each, and
        # one across 2^32.
        size = 4 * GIB + 4096
        places = [(0, SIGNATURE), (2 * GIB, b"\xff\x01"), (3 * GIB - 2, b"\xff\x01"),
                  (4 * GIB, b"\xff\x01\x00\x00 at 4 GiB")]
        self.make_large("a.dat", size, places)
        find, replace = "00 00 ff 01 00 00", "11 11 fe 01 11 11"
        result = self.run_program("--hex", "a.dat", find, replace, timeout=600)
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 3, find, replace))
        changed = b"\x11\x11\xfe\x01\x11\x11"
        self.assert_sparse_content("a.dat", size, [(0, SIGNATURE), (2 * GIB - 2, changed), (3 * GIB - 4, changed),
                                                   (4 * GIB - 2, changed + b" at 4 GiB")])
        self.assert_sparse_content("a.dat.bak", size, places)
        self.assertEqual((self.times("a.dat"), self.times("a.dat.bak")), (OLD_TIMES, OLD_TIMES))
        self.assertLessEqual(self.allocated("a.dat.bak"), ALLOCATED_AT_MOST, "the backup has lost its holes")


class zeros_only(Large):
    def test_a_find_string_of_zeros_is_found_inside_holes(self):
        # Small, so that every byte can be modelled: only a find string with
        # a byte other than zero lets the search skip a hole.
        size = 256 * 1024
        places = [(0, SIGNATURE + b"\0\0\0\0\0head"), (128 * 1024 + 3, b"data")]
        self.make_large("a.dat", size, places)
        content = bytes(expected_slice(places, 0, size))
        find, replace = "00 00 00 00 00 00 00 00", "5a 5a 5a 5a 5a 5a 5a 5a"
        result = self.run_program("--hex", "a.dat", find, replace)
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, content.count(bytes(8)), find, replace))
        self.assert_file("a.dat", content.replace(bytes(8), b"Z" * 8))
        self.assert_file("a.dat.bak", content)


if __name__ == "__main__":
    unittest.main()
