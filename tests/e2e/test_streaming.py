"""The target edited as a stream: in place, a chunk at a time, writing only
the blocks that change, at any offset that a build can address."""
import ctypes
import errno
import os
import random
import threading
import unittest

from harness import (BIG_SCRATCH, OLD_TIMES, SIGNATURE, VALGRIND, Case, linux_only, report)

MIB = 1 << 20
GIB = 1 << 30
BLOCK = 4096
# The program reads 512 KiB plus room for the longest find string (8191
# bytes and a terminator) at a time, and carries the bytes that may begin an
# unfinished occurrence over to the next read.
CHUNK_READ = MIB // 2 + 8192
LETTERS = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
huge = unittest.skipIf(VALGRIND, "hundreds of megabytes take minutes under valgrind; the small cases run there")


def expected_slice(places, start, end):
    """The bytes from start to end of a sparse file that holds places, a list
    of (offset, bytes), and zeros elsewhere."""
    data = bytearray(end - start)
    for offset, content in places:
        low, high = max(offset, start), min(offset + len(content), end)
        if low < high:
            data[low - start:high - start] = content[low - offset:high - offset]
    return data


def data_regions(path, size):
    """The parts of the file that are not holes; a hole reads as zeros."""
    regions, offset = [], 0
    with open(path, "rb") as file:
        while offset < size:
            try:
                start = os.lseek(file.fileno(), offset, os.SEEK_DATA)
            except OSError as failure:
                if failure.errno == errno.ENXIO:
                    break
                regions.append((offset, size))  # holes cannot be told apart here: read the rest
                break
            end = os.lseek(file.fileno(), start, os.SEEK_HOLE)
            regions.append((start, end))
            offset = end
    return regions


class Sparse(Case):
    """Big files that hold data only at a few places."""

    def make_sparse(self, name, size, places):
        with open(self.path(name), "wb") as file:
            file.truncate(size)
            for offset, content in places:
                file.seek(offset)
                file.write(content)
        os.utime(self.path(name), OLD_TIMES)

    def assert_sparse_content(self, name, size, places):
        """Compares every byte, reading only what is not a hole."""
        path = self.path(name)
        status = os.stat(path)
        self.assertEqual(status.st_size, size, name)
        with open(path, "rb") as file:
            for start, end in data_regions(path, size):
                for piece in range(start, end, MIB):
                    file.seek(piece)
                    data = file.read(min(MIB, end - piece))
                    if data != expected_slice(places, piece, piece + len(data)):
                        self.fail(f"{name} differs in the MiB from offset {piece}")
        os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


def edited(places):
    return [(offset, content.replace(b".mbm", b".png")) for offset, content in places]


class in_place(Case):
    def test_a_file_of_several_chunks_keeps_its_inode_and_its_links_see_the_edit(self):
        content = bytearray(b"x" * (3 * MIB + 5))
        content[:4] = SIGNATURE
        for offset in (100, MIB - 2, 2 * MIB + 4094, len(content) - 4):
            content[offset:offset + 4] = b".mbm"
        content = bytes(content)
        self.make("a.dat", content)
        os.link(self.path("a.dat"), self.path("link.dat"))
        before = os.stat(self.path("a.dat"))
        result = self.run_program("a.dat")
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, 4))
        after = os.stat(self.path("a.dat"))
        self.assertEqual((after.st_dev, after.st_ino, after.st_nlink), (before.st_dev, before.st_ino, 2))
        self.assert_file("link.dat", content.replace(b".mbm", b".png"))
        self.assert_file("a.dat.bak", content)


@linux_only
class holes(Sparse):
    def test_holes_stay_holes_also_between_near_occurrences(self):
        # Only the blocks that hold a replacement may be written: the holes
        # around them stay, also the two blocks between a near pair.
        size = 64 * MIB
        places = [(0, SIGNATURE + b" head.mbm"), (MIB - 2, b".mbm"), (32 * MIB + BLOCK - 1, b".mbm"),
                  (48 * MIB, b".mbm"), (48 * MIB + 3 * BLOCK, b".mbm"), (size - 4, b".mbm")]
        self.make_sparse("a.dat", size, places)
        before = data_regions(self.path("a.dat"), size)
        result = self.run_program("a.dat")
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, len(places)))
        self.assertEqual(data_regions(self.path("a.dat"), size), before)
        self.assert_sparse_content("a.dat", size, edited(places))
        self.assert_sparse_content("a.dat.bak", size, places)
        self.assertEqual(self.times("a.dat"), OLD_TIMES)


IN_MODIFY = 0x00000002


class Watch:
    """The kernel's record of writes to one file (inotify). It reports every
    write to the file's data, whatever the bytes written and whatever times
    are set afterwards, by whichever process and through any emulator."""

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.descriptor = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.descriptor < 0 or libc.inotify_add_watch(self.descriptor, os.fsencode(path), IN_MODIFY) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def writes_seen(self):
        try:
            return len(os.read(self.descriptor, 65536)) > 0
        except BlockingIOError:
            return False

    def close(self):
        os.close(self.descriptor)


class no_change_no_write(Case):
    def watch(self, name):
        try:
            watch = Watch(self.path(name))
        except (OSError, AttributeError) as failure:
            self.skipTest(f"inotify is not available: {failure}")
        self.addCleanup(watch.close)
        return watch

    def test_only_a_file_with_an_occurrence_is_written(self):
        # Several chunks; the file without an occurrence gets nothing at all,
        # not even its own bytes, and its times stay as they were.
        body = b"0123456789abcdef" * (3 * MIB // 16)
        for tail, count in ((b"", 0), (b".mbm", 1)):
            with self.subTest(count=count):
                content = SIGNATURE + body + tail
                self.make_fresh("a.dat", content)
                watch = self.watch("a.dat")
                result = self.run_program("a.dat")
                self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, count))
                self.assertEqual(watch.writes_seen(), count > 0)
                self.assert_kept("a.dat", content, count)


@huge
class concurrent_reader(Sparse):
    scratch_parent = BIG_SCRATCH

    def test_a_reader_never_sees_the_file_shorter_or_gone(self):
        size = 256 * MIB
        places = [(0, SIGNATURE)] + [(offset, b".mbm") for offset in range(16 * MIB - 2, size - 4, 16 * MIB)]
        self.require_room(size + 64 * MIB)
        self.make_sparse("a.dat", size, places)
        inode = os.stat(self.path("a.dat")).st_ino
        seen = {"looks": 0, "sizes": set(), "inodes": set(), "missing": 0}
        done = threading.Event()

        def look():
            while not done.is_set():
                try:
                    status = os.stat(self.path("a.dat"))
                except FileNotFoundError:
                    seen["missing"] += 1
                    continue
                seen["looks"] += 1
                seen["sizes"].add(status.st_size)
                seen["inodes"].add(status.st_ino)

        reader = threading.Thread(target=look)
        reader.start()
        try:
            result = self.run_program("a.dat", timeout=600)
        finally:
            done.set()
            reader.join()
        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, len(places) - 1))
        self.assertGreater(seen["looks"], 0)
        self.assertEqual((seen["sizes"], seen["inodes"], seen["missing"]), ({size}, {inode}, 0))
        self.assert_sparse_content("a.dat", size, edited(places))


@huge
class beyond_2_gib(Sparse):
    scratch_parent = BIG_SCRATCH

    def test_occurrences_past_2_gib_and_up_to_the_largest_file(self):
        # Offsets that overflow a signed 32-bit count, and those of the
        # largest file any build edits, where a block end passes 4 GiB.
        for size in (2 * GIB + 5 * MIB + 3, 4 * GIB - 2):
            with self.subTest(size=size):
                places = [(0, SIGNATURE + b" first.mbm"), (2 * GIB - 2, b".mbm"), (2 * GIB + MIB - 3, b".mbm"),
                          (4 * GIB - BLOCK - 2, b".mbm"), (size - 4, b".mbm")]
                places = [(offset, content) for offset, content in places if offset + len(content) <= size]
                self.require_room(size + 64 * MIB)  # the backup has no holes
                try:
                    self.make_sparse("a.dat", size, places)
                    result = self.run_program("a.dat", timeout=900)
                    self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, len(places)))
                    self.assert_sparse_content("a.dat", size, edited(places))
                    self.assert_sparse_content("a.dat.bak", size, places)
                    self.assertEqual(self.times("a.dat"), OLD_TIMES)
                    self.assertEqual(self.times("a.dat.bak"), OLD_TIMES)
                finally:
                    for name in ("a.dat", "a.dat.bak"):
                        if os.path.exists(self.path(name)):
                            os.remove(self.path(name))


def chunk_ends(size, length, splits):
    """Where the program's reads end in a file whose occurrences cross each
    end with splits[k] of their bytes before end k. Only aims the
    occurrences: what the edit must give is the model's to say."""
    ends, base = [], 0
    for split in splits:
        end = base + CHUNK_READ
        if end + length > size:
            break
        ends.append(end)
        # An occurrence that ends the read leaves nothing to carry over.
        base = end if split == length else end - (length - 1)
    return ends


def boundary_file(seed, find, alphabet=None):
    """Random bytes (only those of alphabet, if given) with find put across
    the ends of the program's reads, the round MiB marks and 4 KiB block
    edges, at the end of the file, and each time after its own first bytes,
    a broken partial match."""
    rng = random.Random(seed)
    length = len(find)
    size = 4 * MIB + rng.randrange(1, BLOCK)
    data = bytearray(rng.randbytes(size))
    if alphabet is not None:
        data = bytearray(data.translate(bytes(alphabet[value % len(alphabet)] for value in range(256))))
    data[:4] = SIGNATURE
    taken = []  # spans kept apart, so that no occurrence ends among the bytes a read carries over

    def put(start):
        span = (start - length, start + length)
        if start < 4 or start + length > size or any(span[0] < high and low < span[1] for low, high in taken):
            return
        # The longest start of find that find cannot overlap: with a border
        # (find begins as it ends), the match would begin in the lead.
        lead = next(find[:cut] for cut in range(min(length - 1, start - 4), -1, -1)
                    if (find[:cut] + find).find(find) == cut)
        data[start - len(lead):start] = lead
        data[start:start + length] = find
        taken.append(span)

    options = sorted({0, 1, length // 2 or 1, length - 1, length} - ({0} if length == 1 else set()))
    # The first end is where the program's reads end whatever came before:
    # across the seeds, the splits in the middle of find go there.
    splits = [options[(seed + k) % len(options)] for k in range(4)]
    for end, split in zip(chunk_ends(size, length, splits), splits):
        put(end - split)
    for mark in range(MIB, size, MIB):
        put(mark - rng.randrange(length + 1))
    for _ in range(32):
        put(rng.randrange(1, size // BLOCK) * BLOCK - rng.randrange(length + 1))
    put(size - length)
    return bytes(data)


class chunk_and_block_edges(Case):
    def test_occurrences_across_reads_and_blocks_match_the_model(self):
        # The model: leftmost occurrences that do not overlap, as
        # bytes.replace finds them. Letters only, so that the arguments
        # pass unchanged through every platform's command line.
        for length in (1, 2, 4, 7, 8191):  # 8191: the longest find string, most carried over
            # Under valgrind one seed: the memory checks need every shape,
            # not every split.
            for seed in (1,) if VALGRIND else (1, 2, 3):
                rng = random.Random(seed * 10007 + length)
                runs = b"a" * (length - 1) + b"b"  # what a failed match leaves may begin the next
                shapes = {"random": (bytes(rng.choice(LETTERS) for _ in range(length)), None)}
                if length > 1:
                    shapes["runs"] = (runs, None)
                if length <= 4:
                    # Hundreds of thousands of occurrences: more than the
                    # program keeps track of while it copies the backup.
                    shapes["dense"] = (runs, b"ab")
                for shape, (find, alphabet) in shapes.items():
                    replace = bytes(rng.choice(LETTERS.replace(find[:1], b"")) for _ in range(length))
                    with self.subTest(length=length, seed=seed, shape=shape):
                        content = boundary_file(seed, find, alphabet)
                        self.make_fresh("a.dat", content)
                        result = self.run_program("a.dat", find, replace)
                        self.assert_outcome(result, 0, report("a.dat", 0xFF2A0100, content.count(find),
                                                              find.decode(), replace.decode()))
                        self.assert_file("a.dat", content.replace(find, replace))
                        self.assert_file("a.dat.bak", content)


if __name__ == "__main__":
    unittest.main()
